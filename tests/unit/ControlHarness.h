// SPDX-License-Identifier: MIT
// The in-memory harness for the control: a fake socket and timer driven by the test, and a
// recording host that writes everything the control does into one transcript.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/TypeLibrary.h"
#include "platform/Com.h"
#include "platform/Socket.h"
#include "platform/Variant.h"
#include "tools/automate/Literal.h"

namespace mirvo::testing {

struct Transcript {
  std::vector<std::string> lines;
  void Add(std::string line) { lines.push_back(std::move(line)); }
  // The lines joined by newlines, each ending with one.
  [[nodiscard]] std::string Text() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  void Clear() { lines.clear(); }
};

inline std::string Quote(std::string_view s) {
  return automate::FormatValue(platform::Variant::String(std::string(s)));
}

// Records connects, lines sent and closes. Connect succeeds only when the test says so.
class FakeSocket final : public platform::ISocket {
 public:
  explicit FakeSocket(Transcript& t) : t_(t) {}
  void SetEvents(platform::ISocketEvents* events) override { events_ = events; }
  void SetRemoteHost(std::string_view host) override { host_ = host; }
  void SetRemotePort(std::int32_t port) override { port_ = port; }
  // Recorded when a proxy is named: its kind (1 SOCKS5, 2 HTTP CONNECT), where, and who.
  void SetProxy(const platform::ProxySettings& proxy) override {
    if (proxy.kind == platform::ProxyKind::None) return;
    t_.Add("proxy " + std::to_string(static_cast<int>(proxy.kind)) + " " + proxy.host + ":" +
           std::to_string(proxy.port) + " " + Quote(proxy.user) + " " + Quote(proxy.password));
  }
  platform::SocketStatus Connect() override {
    if (connected_ || connecting_) return platform::SocketStatus::Busy;
    if (failStarts) return platform::SocketStatus::Failed;
    connecting_ = true;
    pending_.clear();  // what the last connection left unread went with it
    encrypted_ = false;
    t_.Add("connect " + host_ + ":" + std::to_string(port_));
    return platform::SocketStatus::Ok;
  }
  platform::SocketStatus SendData(std::string_view bytes) override {
    if (!connected_ || refuseSends || handshaking_) {
      t_.Add("dropped " + Quote(bytes));
      return platform::SocketStatus::NotConnected;
    }
    t_.Add("sent " + Quote(bytes));
    return platform::SocketStatus::Ok;
  }
  void GetData(std::string& into) override {
    if (failReads) throw std::bad_alloc();
    into += pending_;
    pending_.clear();
  }
  void Close() override {
    t_.Add("close");
    connected_ = connecting_ = handshaking_ = false;
  }
  // Paths not in `trustFiles` cannot be read.
  platform::TrustStatus SetTrustedCertificates(std::string_view path) override {
    if (path.empty()) return platform::TrustStatus::Ok;
    const auto it = trustFiles.find(std::string(path));
    return it == trustFiles.end() ? platform::TrustStatus::Unreadable : it->second;
  }
  platform::SocketStatus ConnectEncrypted() override {
    if (connected_ || connecting_) return platform::SocketStatus::Busy;
    if (failStarts) return platform::SocketStatus::Failed;
    connecting_ = handshaking_ = true;
    pending_.clear();
    encrypted_ = false;
    t_.Add("connect tls " + host_ + ":" + std::to_string(port_));
    return platform::SocketStatus::Ok;
  }
  // Like the real socket, drops what came in before the handshake.
  platform::SocketStatus StartEncryption() override {
    if (!connected_) return platform::SocketStatus::NotConnected;
    if (handshaking_ || encrypted_) return platform::SocketStatus::Busy;
    t_.Add("start tls");
    pending_.clear();
    handshaking_ = true;
    return platform::SocketStatus::Ok;
  }

  // The peer side.
  void Accept() {
    connecting_ = false;
    connected_ = true;
    events_->SocketConnected();
  }
  // Bytes sent during a handshake are part of it, never handed on.
  void Arrive(std::string_view bytes) {
    if (handshaking_) return;
    pending_ += bytes;
    events_->SocketDataArrival(static_cast<std::int32_t>(bytes.size()));
  }
  void PeerClose() {
    connected_ = connecting_ = handshaking_ = false;
    events_->SocketClosed();
  }
  // The handshake succeeds: an encrypted connect is established, a started one encrypted.
  void Handshake() {
    handshaking_ = false;
    encrypted_ = true;
    if (connecting_) {
      connecting_ = false;
      connected_ = true;
      events_->SocketConnected();
    } else {
      events_->SocketEncrypted();
    }
  }
  // The handshake fails; the connection is gone.
  void FailHandshake(platform::TlsFailure failure, std::string_view reason) {
    connected_ = connecting_ = handshaking_ = false;
    events_->SocketTlsFailed(failure, reason);
  }
  // The attempt fails before a connection is made (or a TLS handshake begun).
  void FailConnect(platform::ConnectFailure failure, std::string_view reason) {
    connected_ = connecting_ = handshaking_ = false;
    events_->SocketConnectFailed(failure, reason);
  }
  // The proxy gives the attempt up.
  void FailProxy(std::string_view reason) {
    connected_ = connecting_ = handshaking_ = false;
    events_->SocketProxyFailed(reason);
  }
  [[nodiscard]] bool Connected() const { return connected_; }
  [[nodiscard]] bool Connecting() const { return connecting_; }

  bool refuseSends = false;
  bool failReads = false;  // GetData finds no memory for the bytes
  bool failStarts = false;  // Connect and ConnectEncrypted cannot even start
  std::map<std::string, platform::TrustStatus> trustFiles;

 private:
  Transcript& t_;
  platform::ISocketEvents* events_ = nullptr;
  std::string host_;
  std::int32_t port_ = 0;
  bool connected_ = false;
  bool connecting_ = false;
  bool handshaking_ = false;
  bool encrypted_ = false;
  std::string pending_;
};

// Time passes only when the test says so. Disabling the timer starts its interval again.
class FakeTimer final : public platform::ITimer {
 public:
  void SetEvents(platform::ITimerEvents* events) override { events_ = events; }
  void SetInterval(std::int32_t ms) override { interval = ms; }
  void SetEnabled(bool enabled) override {
    if (!enabled) elapsed_ = 0;
    enabled_ = enabled;
  }
  [[nodiscard]] bool Enabled() const override { return enabled_; }
  // One interval passes.
  void Fire() {
    if (enabled_) events_->TimerTick();
  }
  // `ms` milliseconds pass: one tick for each interval completed while enabled.
  void Advance(std::int32_t ms) {
    if (!enabled_ || interval <= 0) return;
    elapsed_ += ms;
    while (enabled_ && interval > 0 && elapsed_ >= interval) {
      elapsed_ -= interval;
      events_->TimerTick();
    }
  }
  std::int32_t interval = 0;

 private:
  platform::ITimerEvents* events_ = nullptr;
  bool enabled_ = false;
  std::int64_t elapsed_ = 0;
};

class FakeComponents final : public platform::IComponentFactory {
 public:
  explicit FakeComponents(Transcript& t) : t_(t) {}
  std::unique_ptr<platform::ISocket> CreateSocket() override {
    auto s = std::make_unique<FakeSocket>(t_);
    sockets.push_back(s.get());
    return s;
  }
  std::unique_ptr<platform::ITimer> CreateTimer() override {
    auto timer = std::make_unique<FakeTimer>();
    timers.push_back(timer.get());
    return timer;
  }
  std::vector<FakeSocket*> sockets;
  std::vector<FakeTimer*> timers;

 private:
  Transcript& t_;
};

// The server's side of a login: greeting, then the replies to USER and to PASS, each in an
// arrival of its own after the line it answers.
inline void ServerLogin(FakeSocket& socket) {
  socket.Accept();
  socket.Arrive("+OK ready\r\n");
  socket.Arrive("+OK\r\n");
  socket.Arrive("+OK Logged in.\r\n");
}

// A host: writes events and notifications into the transcript, keeps the control's extent,
// and lets a test react to an event from inside it.
class RecordingSite final : public platform::ISite {
 public:
  RecordingSite(Transcript& t, std::string prefix = "") : t_(t), prefix_(std::move(prefix)) {}
  void OnPropertyChanged(std::string_view name) override {
    t_.Add(prefix_ + "changed " + std::string(name));
  }
  void SetWidth(float twips) override { Set(width, twips); }
  void SetHeight(float twips) override { Set(height, twips); }
  void RaiseEvent(platform::DispId id, std::span<platform::Variant> args) override {
    // Like a host written before CommandComplete existed, unless the test asks for it.
    if (id == eventid::CommandComplete && !recordCommandComplete) return;
    if (id == eventid::TransferProgress && !recordTransferProgress) return;
    const platform::FuncDesc* f =
        Pop3MailEventInterface().FindFunc(id, platform::InvokeKind::Method);
    t_.Add(automate::FormatCall(prefix_ + (f ? f->name : "event" + std::to_string(id)), args));
    if (onEvent) onEvent(f ? f->name : "", args);
  }
  void SetHelpFile(std::string_view path) override { helpFile = path; }

  std::function<void(const std::string& name, std::span<platform::Variant> args)> onEvent;
  platform::IControl* control = nullptr;  // for resize notifications
  bool recordCommandComplete = false;
  bool recordTransferProgress = false;
  float width = 4800;
  float height = 3600;
  std::string helpFile;

 private:
  void Set(float& field, float twips) {
    if (field == twips) return;
    field = twips;
    if (control) control->Resize();
  }
  Transcript& t_;
  std::string prefix_;
};

// A fresh thread state and one control on a recording site.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PopState = PopStateRecord{};
    Progress = ReplyProgress{};
    EnsureModuleStarted();
    control = Pop3Mail::Create(components);
    site.control = control;
    control->SetSite(&site);
    control->InitNew();
  }
  void TearDown() override {
    if (control) {
      site.onEvent = nullptr;
      control->Release();
    }
  }

  FakeSocket& socket() { return *components.sockets.back(); }
  // Each control makes its connection timer, then its reply timer.
  FakeTimer& timer() { return *components.timers[components.timers.size() - 2]; }
  FakeTimer& replyTimer() { return *components.timers.back(); }

  // Properties set, connected, greeting and login replies in: the control is Ready.
  void LogIn() {
    control->User("alice");
    control->Password("secret");
    control->PopServer("127.0.0.1");
    control->PopConnect();
    ServerLogin(socket());
    ASSERT_EQ(PopState.ConnState, Ready);
    t.Clear();
  }

  // Checks the transcript so far and starts a new one.
  void ExpectTranscript(const std::string& expected) {
    EXPECT_EQ(t.Text(), expected);
    t.Clear();
  }

  Transcript t;
  FakeComponents components{t};
  RecordingSite site{t};
  Pop3Mail* control = nullptr;
};

}  // namespace mirvo::testing
