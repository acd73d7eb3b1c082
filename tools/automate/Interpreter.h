// SPDX-License-Identifier: MIT
// The script interpreter of automate: hosts controls, runs commands on them and writes the
// transcript of what they do.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <span>
#include <ostream>
#include <set>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/Com.h"
#include "platform/TypeLib.h"
#include "tools/automate/EventLoop.h"

namespace automate {

// A control just created (CreateInstance done, not yet sited) with what the host needs to
// know about its class.
struct CreatedControl {
  platform::Ref<platform::IControl> control;
  platform::Guid clsid;
  platform::TypeLibDesc typeLib;  // holds the coclass of `clsid`
};

// Creates a control by programmatic identifier.
using ControlFactory =
    std::function<platform::HResult(std::string_view progId, CreatedControl& out)>;

// Creates a registered control through the loader and reads its class's type library.
[[nodiscard]] platform::HResult CreateRegisteredControl(std::string_view progId,
                                                        CreatedControl& out);

// The checksum --brief prints for a long String: a 64-bit hash over the text's little-endian
// 8-byte words (the last zero-padded), dealt to four lanes in turn, then folded with the
// length; bench/mailboxes.py computes the same. It runs at the speed of memory.
[[nodiscard]] std::uint64_t BriefChecksum(std::string_view s);

// DescribeResult followed by a short reason when one is known.
[[nodiscard]] std::string DescribeFailure(platform::HResult hr);

class Interpreter {
 public:
  // `out` and `loop` must outlive the interpreter.
  Interpreter(std::ostream& out, ControlFactory create, EventLoop& loop);
  // Finishes the script if Finish has not run.
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs the next line of a script; error lines name its number (from 1).
  void Execute(std::string_view line);
  // Failed creations name this registry file.
  void SetRegistryPath(std::string path) { registryPath_ = std::move(path); }
  // The end of the input: destroys the controls still alive, in creation order.
  void Finish();
  // Executes every line of `in`, then finishes.
  void Run(std::istream& in);
  // 1 when an error or a time-out was printed, else 0.
  [[nodiscard]] int ExitStatus() const { return failed_ ? 1 : 0; }
  // Brief transcripts print each String event argument longer than BriefLimit bytes as its
  // length and BriefChecksum, so big messages cost no formatting or terminal time.
  void SetBrief(bool brief) { brief_ = brief; }
  static constexpr std::size_t BriefLimit = 64;

 private:
  struct Instance;
  struct Member;

  void Line(std::string_view text);
  void Error(std::string_view text);

  void Create(const std::vector<std::string>& args, bool load);
  void Set(const std::vector<std::string>& args);
  void Get(const std::vector<std::string>& args);
  void Call(const std::vector<std::string>& args);
  void Save(const std::vector<std::string>& args);
  void Resize(const std::vector<std::string>& args);
  void Pump(const std::vector<std::string>& args);
  void Wait(const std::vector<std::string>& args);
  void Destroy(const std::vector<std::string>& args);
  void Destroy(Instance& inst);

  [[nodiscard]] Instance* FindInstance(std::string_view name) const;
  // The named instance, or the most recently created one for an empty name; prints an
  // error and returns null when there is none or it has been destroyed.
  [[nodiscard]] Instance* LiveInstance(std::string_view name, std::string_view context);
  // Resolves "[INSTANCE.]MEMBER" to an instance and a dispatch identifier.
  [[nodiscard]] bool ResolveMember(std::string_view ref, Member& m);
  [[nodiscard]] bool ParseCount(std::string_view text, std::string_view what, int& out);

  void OnEvent(Instance& inst, platform::DispId id, std::span<platform::Variant> args);

  std::ostream& out_;
  ControlFactory create_;
  EventLoop& loop_;
  std::vector<std::unique_ptr<Instance>> instances_;  // creation order, kept after destroy
  std::map<std::string, int> counters_;               // lower-cased class name -> last number
  // The events a running `wait` ends on.
  std::vector<std::pair<Instance*, platform::DispId>> waitEvents_;
  bool waitHit_ = false;
  // The events raised since the last `wait` or `call` began, but for the one that ended a
  // wait: a `wait` for one of them returns at once.
  std::set<std::pair<Instance*, platform::DispId>> raised_;
  int lineNumber_ = 0;  // of the line running; 0 after the script
  std::string registryPath_;
  bool failed_ = false;
  bool finished_ = false;
  bool brief_ = false;
};

}  // namespace automate
