// SPDX-License-Identifier: MIT
// A host for the real control library, loaded through the registry: records events into a
// transcript the way automate prints them, and runs the Qt event loop until a condition holds.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Com.h"
#include "platform/TypeLib.h"
#include "platform/Variant.h"

namespace live {

class Host final : public platform::ISite {
 public:
  // Creates a Mirvo.Pop3Mail control on this site (first placement). Fails the current test
  // when it cannot.
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Set(std::string_view name, platform::Variant value);
  platform::Variant Call(std::string_view name, std::vector<platform::Variant> args = {});
  void Destroy();

  // Runs the event loop until `done` holds or `ms` pass; false on time-out.
  bool RunUntil(const std::function<bool()>& done, int ms = 10000);
  // Runs until `count` lines start with `prefix` (e.g. "MailMessageBody(").
  bool WaitFor(std::string_view prefix, std::size_t count = 1, int ms = 10000);
  void Pump(int ms);

  [[nodiscard]] std::size_t Count(std::string_view prefix) const;
  // The transcript lines since the last Take, and forgets them.
  std::vector<std::string> Take();
  // Take without the ReceiveMeter lines, whose counts depend on how the bytes arrived; adds
  // how many there were to `meters` when given.
  std::vector<std::string> TakeEvents(std::size_t* meters = nullptr);

  void OnPropertyChanged(std::string_view name) override;
  void SetWidth(float) override {}
  void SetHeight(float) override {}
  void RaiseEvent(platform::DispId id, std::span<platform::Variant> args) override;
  void SetHelpFile(std::string_view) override {}

  std::vector<std::string> lines;
  // Like a host written before CommandComplete existed, unless the test asks for it.
  bool recordCommandComplete = false;
  // Likewise for TransferProgress, whose reports depend on how the bytes arrived.
  bool recordTransferProgress = false;

 private:
  platform::IControl* control_ = nullptr;
  platform::TypeLibDesc lib_;
  const platform::TypeDesc* events_ = nullptr;
};

// The private Dovecot of the test run: its port, the folder holding big.expected, and with
// TLS on, the port speaking TLS from the first byte (its CA is dir + "/tls/ca.pem").
struct Dovecot {
  int port = 0;
  std::string dir;
  int tlsPort = 0;
};
[[nodiscard]] bool ReadDovecot(Dovecot& out);

// Every whole line of a file.
[[nodiscard]] std::vector<std::string> ReadLines(const std::string& path);

// Retrieves message `number` on the logged-in `host` and checks its events against the
// lines of `expectedFile` (ReceiveMeter aside, but at least one), reporting where they differ.
void ExpectRetrieved(Host& host, int number, const std::string& expectedFile, int ms);
// The events are the expected lines, in order; a difference is reported where it starts.
void ExpectSameEvents(const std::vector<std::string>& events,
                      const std::vector<std::string>& expected);

}  // namespace live
