// SPDX-License-Identifier: MIT
// A host for Active Scripting engines (VBScript): runs a script with named objects whose
// events call the script's `Sub NAME_EVENT(...)`, then runs the thread's message loop until
// the script calls Host.Quit or the time runs out. Script errors are reported with their line.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
#include <oaidl.h>

namespace scripthost {

struct Options {
  std::wstring language = L"VBScript";
  std::wstring scriptName;  // shown in error messages
  std::wstring code;
  // Named objects the host creates before the script runs: NAME and PROGID.
  std::vector<std::pair<std::wstring, std::wstring>> objects;
  // What Host.Argument(i) returns.
  std::vector<std::wstring> arguments;
  int timeoutMs = 60000;
};

// Exit statuses of Run.
inline constexpr int kTimedOut = 3;

class ScriptHost {
 public:
  // `out` takes Host.Echo's lines, `err` the error reports. The thread must have entered a
  // single-threaded apartment.
  ScriptHost(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  // Adds a named object the caller made (besides Options::objects); its events are bound
  // like theirs. Call before Run.
  void AddObject(std::wstring name, IDispatch* object);
  // Runs the script; 0, or the code Host.Quit gave, or 1 after a script error or a failure,
  // or kTimedOut.
  int Run(const Options& options);

 private:
  struct Item {
    std::wstring name;
    IDispatch* object = nullptr;  // one reference, released by Run
  };
  std::ostream& out_;
  std::ostream& err_;
  std::vector<Item> items_;
};

}  // namespace scripthost
