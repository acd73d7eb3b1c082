// SPDX-License-Identifier: MIT
#include "tests/integration/LiveHost.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "platform/Loader.h"
#include "tools/automate/Literal.h"

namespace live {

using platform::Variant;

// When CreateObject fails, control_ stays null and the constructor returns at once. Later Set
// calls then stop on their ASSERT, Call reports "no control", and Destroy does nothing.
Host::Host() {
  platform::Guid clsid;
  const platform::HResult hr = platform::CreateObject("Mirvo.Pop3Mail", control_, clsid);
  if (platform::Failed(hr)) {
    ADD_FAILURE() << "CreateObject: " << platform::DescribeResult(hr);
    return;
  }
  // The event interface is reached through the class's type description: its defaultSource names
  // the source type. That type's functions let RaiseEvent turn a dispatch id into an event name.
  // When the lookup fails, events_ stays null and every event is recorded by number.
  EXPECT_EQ(platform::LoadTypeLibOfClass(clsid, lib_), platform::S_OK);
  if (const platform::TypeDesc* cls = lib_.FindType(clsid)) {
    events_ = lib_.FindType(cls->defaultSource);
  }
  EXPECT_NE(events_, nullptr);
  // The site is set before InitNew, so whatever the control reports through this site while it
  // initializes already lands in lines.
  control_->SetSite(this);
  control_->InitNew();
}

Host::~Host() { Destroy(); }

void Host::Destroy() {
  if (!control_) return;
  control_->Release();  // teardown may still raise events through this site
  // Nulling after Release makes a second Destroy a no-op. The same holds for the destructor after
  // a test has called Destroy itself.
  control_ = nullptr;
}

// These ASSERTs return only from Set, not from the calling test. The test goes on after a failed
// property write unless it checks HasFatalFailure.
void Host::Set(std::string_view name, Variant value) {
  ASSERT_NE(control_, nullptr);
  platform::DispId id = 0;
  ASSERT_EQ(control_->GetIDsOfNames(name, id), platform::S_OK) << name;
  // A property put passes the single new value and asks for no result.
  Variant args[] = {std::move(value)};
  ASSERT_EQ(control_->Invoke(id, platform::InvokeKind::PropertyPut, args, nullptr),
            platform::S_OK)
      << name;
}

// Unlike Set, Call uses EXPECT, so a failed lookup or Invoke is recorded and the default Variant
// is still returned. This lets tests that ignore the result carry on.
Variant Host::Call(std::string_view name, std::vector<Variant> args) {
  Variant result;
  if (!control_) {
    ADD_FAILURE() << "no control";
    return result;
  }
  platform::DispId id = 0;
  EXPECT_EQ(control_->GetIDsOfNames(name, id), platform::S_OK) << name;
  EXPECT_EQ(control_->Invoke(id, platform::InvokeKind::Method, args, &result), platform::S_OK)
      << name;
  return result;
}

// done is checked before each round of event processing, and the clock only after a failed check.
// A condition that already holds returns true even with ms 0. The real wait can run past ms by up
// to one round.
bool Host::RunUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() >= ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Count rescans all of lines, so lines already there since the last Take count toward `count`, not
// only new ones.
bool Host::WaitFor(std::string_view prefix, std::size_t count, int ms) {
  return RunUntil([&] { return Count(prefix) >= count; }, ms);
}

// The condition never holds, so the loop runs for the whole ms. This lets late events, such as a
// server's close or trailing meters, arrive before a Take.
void Host::Pump(int ms) { (void)RunUntil([] { return false; }, ms); }

// rfind(prefix, 0) == 0 is a starts-with test. An empty prefix matches every line, so WaitFor("",
// 1) waits for any first event.
std::size_t Host::Count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::vector<std::string> Host::Take() { return std::exchange(lines, {}); }

std::vector<std::string> Host::TakeEvents(std::size_t* meters) {
  std::vector<std::string> events;
  for (auto& line : Take()) {
    if (line.rfind("ReceiveMeter(", 0) != 0) {
      events.push_back(std::move(line));
    } else if (meters) {
      ++*meters;
    }
  }
  return events;
}

// Property changes share the transcript as "changed <name>", so a WaitFor on an event prefix never
// counts them.
void Host::OnPropertyChanged(std::string_view name) {
  lines.push_back("changed " + std::string(name));
}

// CommandComplete and TransferProgress are dropped unless their flag is on. An id with no known
// function is named "event" plus the id, e.g. "event7" for id 7.
void Host::RaiseEvent(platform::DispId id, std::span<Variant> args) {
  const platform::FuncDesc* f =
      events_ ? events_->FindFunc(id, platform::InvokeKind::Method) : nullptr;
  if (f && f->name == "CommandComplete" && !recordCommandComplete) return;
  if (f && f->name == "TransferProgress" && !recordTransferProgress) return;
  lines.push_back(automate::FormatCall(f ? f->name : "event" + std::to_string(id), args));
}

// The state file holds the folder, then the port, then optionally the TLS port. A file with only
// those first two words gives tlsPort 0; one missing either of them makes this false.
bool ReadDovecot(Dovecot& out) {
  std::ifstream in(MIRVO_TEST_DOVECOT_STATE);
  if (!(in >> out.dir >> out.port)) return false;
  if (!(in >> out.tlsPort)) out.tlsPort = 0;
  return true;
}

// Binary mode keeps any CR at a line's end in the string. A file that cannot be opened gives an
// empty vector.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void ExpectRetrieved(Host& host, int number, const std::string& expectedFile, int ms) {
  const auto expected = ReadLines(expectedFile);
  // A non-empty file is required because expected.size() - 1 is the number of bodies to wait for.
  // For example, a 3-line file waits for one header and two bodies.
  ASSERT_FALSE(expected.empty()) << expectedFile;
  host.Call("Command", {Variant::Long(1), Variant::Long(number)});
  // A multipart message without delimiter lines raises no MailMessageBody.
  ASSERT_TRUE(host.WaitFor("MailMessageHeader(", 1, ms));
  ASSERT_TRUE(host.WaitFor("MailMessageBody(", expected.size() - 1, ms));
  // The extra 100 ms lets trailing events arrive, so ExpectSameEvents sees any surplus as a size
  // mismatch.
  host.Pump(100);
  std::size_t meters = 0;
  const auto events = host.TakeEvents(&meters);
  EXPECT_GE(meters, 1u);
  ExpectSameEvents(events, expected);
}

void ExpectSameEvents(const std::vector<std::string>& events,
                      const std::vector<std::string>& expected) {
  // A size mismatch stops the check here, before any line is compared.
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t k = 0; k < events.size(); ++k) {
    // Whole lines may be megabytes: report only where they differ.
    if (events[k] != expected[k]) {
      // The four-iterator mismatch stops at the shorter string's end. When one line is a prefix of
      // the other, `at` is that shorter length.
      const auto diff = std::mismatch(events[k].begin(), events[k].end(), expected[k].begin(),
                                      expected[k].end());
      const std::size_t at = static_cast<std::size_t>(diff.first - events[k].begin());
      // The excerpt starts 40 bytes before the difference and spans 120 bytes. A difference at
      // byte 1000 shows bytes 960 to 1079 of both lines; one at byte 10 shows from byte 0.
      ADD_FAILURE() << "event " << k << " differs at byte " << at << ": got ..."
                    << events[k].substr(at > 40 ? at - 40 : 0, 120) << "... expected ..."
                    << expected[k].substr(at > 40 ? at - 40 : 0, 120) << "...";
    }
  }
}

}  // namespace live
