// SPDX-License-Identifier: MIT
// Starting, driving and ending the conversation: everything but the reading of replies.
// None of it waits for the server; replies come later through Winsock1_DataArrival.
#include <algorithm>
#include <string>

#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/Sasl.h"
#include "control/sasl/Login.h"
#include "control/sasl/Mechanisms.h"

namespace mirvo {

namespace {

// A byte below 0x20, or DEL: a line break would smuggle further commands onto the wire, and a
// NUL would cut the server's name short or change what a SASL message says.
bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// RFC 5034: an AUTH line longer than this goes without its initial response, which is then
// sent as the answer to the server's empty challenge.
constexpr std::size_t MaxAuthLine = 255;

}  // namespace

bool Pop3Mail::PopConnect() {
  const FlushOnExit flush(*this);
  // Checked, and then used, as they are at this moment: see ConnectionSettings.
  ConnectionSettings wanted = settings_;
  if (HasControlCharacter(wanted.user)) {
    RaiseError(texts::UserControlCharacter);
  } else if (HasControlCharacter(wanted.password)) {
    RaiseError(texts::PasswordControlCharacter);
  } else if (HasControlCharacter(wanted.popServer)) {
    RaiseError(texts::PopServerControlCharacter);
  } else if (wanted.user.empty() || wanted.password.empty() || wanted.popServer.empty()) {
    RaiseError(texts::FillProperties);
  } else if (wanted.security < SecurityNone || wanted.security > SecurityImplicit) {
    RaiseError(texts::BadSecurity);
  } else if (wanted.authMethod < AuthUserPass || wanted.authMethod > AuthAutomatic) {
    RaiseError(texts::BadAuthMethod);
  } else if (proxyType_ < ProxyNone || proxyType_ > ProxyHttpConnect) {
    RaiseError(texts::BadProxyType);
  } else if (proxyType_ != ProxyNone && proxyServer_.empty()) {
    RaiseError(texts::FillProperties);
  } else {
    wanted.proxy = ConnectionProxy();
    ConnectServer(wanted);
  }
  return false;
}

void Pop3Mail::ConnectServer(const ConnectionSettings& wanted) {
  if (PopState.ConnState != Closed) {
    RaiseError(texts::AlreadyConnected);
    return;
  }
  connection_ = wanted;
  switch (Winsock1->SetTrustedCertificates(connection_.trustedCertificates)) {
    case platform::TrustStatus::Ok:
      break;
    case platform::TrustStatus::Unreadable:
      RaiseError(texts::TrustFileUnreadable);
      return;
    case platform::TrustStatus::NoCertificate:
      RaiseError(texts::TrustFileEmpty);
      return;
  }
  Winsock1->SetRemoteHost(connection_.popServer);
  Winsock1->SetRemotePort(connection_.popPort);
  Winsock1->SetProxy(connection_.proxy);
  // A new connection starts clean: what a dropped connection left behind (a half-received
  // reply, a command still waiting for it) belongs to the old one.
  EmptyRecvBuffer();
  PopState.CurCommand = CmdNone;
  PopState.ReceivedCount = 0;
  PopState.LoginStep = LoginGreeting;
  ReleaseStore();
  login_ = sasl::LoginRecord{};
  Retrieval = RetrievalRecord{};
  quitAnswered_ = false;
  responseCode_.clear();
  redactor_.Reset();
  listed_.clear();
  transfer_.Stop();
  ++attempt_;
  RecordOwner = this;
  PopState.ConnState = Authorizing;
  // Bounds the connect and, with TLS from the first byte, the handshake too.
  Timer1->SetEnabled(true);
  socketOpen_ = true;
  const auto connect = [this] {
    return connection_.security == SecurityImplicit ? Winsock1->ConnectEncrypted()
                                                    : Winsock1->Connect();
  };
  auto status = connect();
  if (status == platform::SocketStatus::Busy) {
    // Our socket still holds a connection the shared state no longer tracks (another
    // control took the state over); let it go and start afresh.
    Winsock1->Close();
    status = connect();
  }
  // The socket would not even start (a port outside 1..65535, say): said at once.
  if (status != platform::SocketStatus::Ok) {
    Winsock1_ConnectFailed(platform::ConnectFailure::Other, "could not start");
  }
}

void Pop3Mail::Winsock1_Connect() {
  Timer1->SetEnabled(false);
  if (!OwnsRecord()) return DropOwnConnection();
  // The login starts with the server's greeting (Reception.cpp).
  StartReplyWait();
}

void Pop3Mail::SendLogin(std::string_view verb, const std::string& value) {
  SendLine(std::string(verb) + " " + value);
  StartReplyWait();
}

void Pop3Mail::BeginLogin() {
  if (connection_.utf8Mode || connection_.authMethod == AuthAutomatic) {
    PopState.LoginStep = LoginCapa;
    SendLine("CAPA");
    StartReplyWait();
    return;
  }
  SendCredentials();
}

void Pop3Mail::CapabilitiesKnown() {
  // UTF8 belongs before USER, APOP and AUTH.
  if (connection_.utf8Mode && login_.capabilities.utf8) {
    PopState.LoginStep = LoginUtf8;
    SendLine("UTF8");
    StartReplyWait();
    return;
  }
  SendCredentials();
}

void Pop3Mail::SendCredentials() {
  const ConnectionSettings& c = connection_;
  auto mechanism = static_cast<sasl::Mechanism>(c.authMethod);
  if (mechanism == sasl::Mechanism::Automatic) {
    mechanism = sasl::Choose(login_.capabilities, !login_.apopTimestamp.empty(),
                             c.security != SecurityNone);
    // Nothing goes out that would show the password to whoever listens.
    if (mechanism == sasl::Mechanism::Automatic) return RefuseLogin(texts::NoSecureLogin);
  }
  if (mechanism == sasl::Mechanism::UserPass) {
    PopState.LoginStep = LoginUser;
    SendLogin("USER", c.user);
    return;
  }
  if (mechanism == sasl::Mechanism::Apop) {
    PopState.LoginStep = LoginApop;
    SendLogin("APOP", c.user + " " + sasl::ApopDigest(login_.apopTimestamp, c.password));
    return;
  }
  login_.exchange = sasl::StartExchange(mechanism, {c.user, c.password, c.popServer, c.popPort});
  sasl::Exchange& exchange = *login_.exchange;
  const std::string command = "AUTH " + std::string(exchange.Name());
  const std::string response =
      exchange.HasInitialResponse() ? Base64(exchange.InitialResponse()) : std::string();
  if (!exchange.HasInitialResponse()) {
    PopState.LoginStep = LoginAuth;
    SendLine(command);
  } else if (command.size() + 1 + response.size() + 2 <= MaxAuthLine) {
    PopState.LoginStep = LoginAuth;
    SendLine(command + " " + response);
  } else {
    PopState.LoginStep = LoginAuthStart;
    SendLine(command);
  }
  StartReplyWait();
}

void Pop3Mail::ContinueAuth(std::string_view line) {
  sasl::Exchange& exchange = *login_.exchange;
  if (PopState.LoginStep == LoginAuthStart) {
    PopState.LoginStep = LoginAuth;
    SendLine(Base64(exchange.InitialResponse()));
    StartReplyWait();
    return;
  }
  // "+ " and the challenge in base64, or "+" alone for an empty one.
  std::string_view payload = line.substr(1);
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  while (payload.ends_with('\n') || payload.ends_with('\r')) payload.remove_suffix(1);
  const auto step = exchange.Answer(sasl::Base64Decode(payload));
  switch (step.kind) {
    case sasl::Exchange::Step::Send:
      SendLine(Base64(step.bytes));
      break;
    case sasl::Exchange::Step::SendOnError:
      PopState.LoginStep = LoginAuthError;
      SendLine(Base64(step.bytes));
      break;
    case sasl::Exchange::Step::Refuse:
      return RefuseLogin(line);
    case sasl::Exchange::Step::Unproven:
      return RefuseLogin(texts::ServerNotProven);
  }
  StartReplyWait();
}

void Pop3Mail::StartTls() {
  PopState.LoginStep = LoginHandshake;
  EndReplyWait();
  // The handshake is bounded by the connect time-out, like the connection itself.
  Timer1->SetEnabled(true);
  if (Winsock1->StartEncryption() != platform::SocketStatus::Ok) {
    RaiseError(std::string(texts::TlsFailed) + "could not start");
    CloseConnection();
  }
}

void Pop3Mail::SendLine(const std::string& line) {
  // A line the socket refuses (no connection, or the server has gone) is dropped unreported.
  const bool sent = Winsock1->SendData(line + "\r\n") == platform::SocketStatus::Ok;
  TraceSent(line, sent);
}

std::int16_t Pop3Mail::Command(std::int16_t TypeCommand, std::int16_t Param) {
  const FlushOnExit flush(*this);
  if (!OwnsRecord() || PopState.ConnState != Ready || PopState.CurCommand != CmdNone) {
    RaiseError(texts::NotConnect);
    return 0;
  }
  PopState.CurCommand = TypeCommand;
  switch (TypeCommand) {
    case STAT:
      SendLine("STAT");
      break;
    case LIST:
      SendLine("LIST");
      break;
    case RETR:
      retrNumber_ = Param;
      SendLine("RETR " + std::to_string(Param));
      PopState.ReceivedCount = 0;
      Retrieval.number = Param;
      break;
    case DELE:
      SendLine("DELE " + std::to_string(Param));
      break;
    case QUIT:
      SendLine("QUIT");
      break;
    case UIDL:
      Progress.singleLine = Param != 0;
      Progress.uidOf = Param;
      SendLine(Param == 0 ? std::string("UIDL") : "UIDL " + std::to_string(Param));
      break;
    case TOP:
      retrNumber_ = Param;
      SendLine("TOP " + std::to_string(Param) + " " + std::to_string(TopLines()));
      PopState.ReceivedCount = 0;
      Retrieval.number = Param;
      break;
    case NOOP:
      SendLine("NOOP");
      break;
    case RSET:
      SendLine("RSET");
      break;
    case CAPA:
      SendLine("CAPA");
      break;
    default:
      // Raised while CurCommand still holds the code: a Command from the handler is refused.
      RaiseError(texts::CommandNotRecognized);
      PopState.CurCommand = CmdNone;
      return 0;
  }
  Retrieval.owesComplete = true;
  Retrieval.command = TypeCommand;
  StartReplyWait();
  return 0;
}

void Pop3Mail::CloseConnection() {
  const FlushOnExit flush(*this);
  if (!OwnsRecord()) {
    // The record tracks another control's connection, or none: this control is closed.
    DropOwnConnection();
    RaiseError(texts::NotConnected);
  } else if (PopState.ConnState == Closed) {
    RaiseError(texts::NotConnected);
  } else {
    SendLine("QUIT");
    Winsock1->Close();
    socketOpen_ = false;
    PopState.ConnState = Closed;
    // Whatever was awaited will not come.
    Retrieval.batch = false;
    Retrieval.askingCapa = false;
  }
  EndReplyWait();
  Timer1->SetEnabled(false);
  // A host waiting for the end of its command learns it.
  if (OwnsRecord()) CompleteCommand(OutcomeLost);
}

void Pop3Mail::Abort() {
  const FlushOnExit flush(*this);
  EndReplyWait();
  Timer1->SetEnabled(false);
  if (!OwnsRecord()) {
    // Another control's session, or none: at most this control's own socket is left to drop.
    if (socketOpen_) Winsock1->Close();
    socketOpen_ = false;
    return;
  }
  if (PopState.ConnState == Closed) return;
  // No QUIT: a session that ends without one never reaches its UPDATE state, so the server
  // keeps every message the session marked deleted (RFC 1939).
  Winsock1->Close();
  socketOpen_ = false;
  EmptyRecvBuffer();
  transfer_.Stop();
  Retrieval.batch = false;
  Retrieval.askingCapa = false;
  PopState.ConnState = Closed;
  PopState.CurCommand = CmdNone;
  // Closed before the host hears of it, so a PopConnect from its handler may start afresh.
  CompleteCommand(OutcomeLost);
}

void Pop3Mail::DropOwnConnection() {
  EndReplyWait();
  if (!socketOpen_) return;
  SendLine("QUIT");
  Winsock1->Close();
  socketOpen_ = false;
}

bool Pop3Mail::ReplyAwaited() const {
  return OwnsRecord() && (PopState.ConnState == Authorizing ||
                          (PopState.ConnState == Ready && PopState.CurCommand != CmdNone));
}

bool Pop3Mail::MultiLineAwaited() const {
  if (PopState.ConnState != Ready) return false;
  switch (PopState.CurCommand) {
    case LIST:
    case RETR:
    case TOP:
    case CAPA:
      return true;
    case UIDL:
      return !Progress.singleLine;
    default:
      return false;
  }
}

void Pop3Mail::Winsock1_Close() {
  socketOpen_ = false;
  if (!OwnsRecord()) return CloseConnection();
  const std::uint32_t attempt = attempt_;
  // A server ending the session is news to the host, unless it has answered QUIT; a server
  // that logs an idle session out says so on a line nobody awaits, then closes.
  if (ReplyAwaited() || (PopState.ConnState == Ready && !quitAnswered_)) {
    // A reply will never come; what part of it arrived is dropped with the connection.
    EndReplyWait();
    EmptyRecvBuffer();
    RaiseError(texts::ClosedByServer);
    // The host may have closed, or closed and connected again, from its handler.
    if (attempt != attempt_ || PopState.ConnState == Closed) return;
  }
  CloseConnection();
  if (attempt == attempt_) PopState.ConnState = Closed;
}

void Pop3Mail::AbandonReply(std::string_view text) {
  // The buffer goes first: its memory may be what the error needs.
  EndReplyWait();
  EmptyRecvBuffer();
  const std::uint32_t attempt = attempt_;
  RaiseError(text);
  if (attempt != attempt_) return;
  PopState.CurCommand = CmdNone;
  if (PopState.ConnState != Closed) CloseConnection();
}

void Pop3Mail::StartReplyWait() {
  // Disabling first makes an enabled timer start its interval again.
  Timer2->SetEnabled(false);
  if (replyTimeOut_ <= 0) return;  // no limit
  Timer2->SetInterval(replyTimeOut_);
  Timer2->SetEnabled(true);
}

void Pop3Mail::EndReplyWait() { Timer2->SetEnabled(false); }

void Pop3Mail::Timer2_Timer() {
  EndReplyWait();
  if (!ReplyAwaited()) return;
  const std::uint32_t attempt = attempt_;
  EmptyRecvBuffer();  // the rest of the reply will not come
  RaiseError(texts::NotResponding);
  // The host may have closed, or closed and connected again, from its handler.
  if (PopState.ConnState != Closed && attempt == attempt_) CloseConnection();
}

void Pop3Mail::Winsock1_Encrypted() {
  Timer1->SetEnabled(false);
  if (!OwnsRecord()) return DropOwnConnection();
  if (PopState.ConnState != Authorizing || PopState.LoginStep != LoginHandshake) return;
  // No new greeting follows STLS; the login goes on at once, inside TLS.
  EmptyRecvBuffer();
  BeginLogin();
}

void Pop3Mail::Winsock1_TlsFailed(platform::TlsFailure failure, std::string_view reason) {
  const std::string_view prefix = failure == platform::TlsFailure::Certificate
                                      ? texts::CertificateNotTrusted
                                      : texts::TlsFailed;
  socketOpen_ = false;
  Timer1->SetEnabled(false);
  // Another control has taken the record over: this attempt is nobody's concern now.
  if (!OwnsRecord()) return;
  const std::uint32_t attempt = attempt_;
  EndReplyWait();
  RaiseError(std::string(prefix) + std::string(reason));
  // The socket has closed the connection already; nothing more goes out on it. The host may
  // have closed, or connected again, from its handler.
  if (PopState.ConnState != Closed && attempt == attempt_) AbandonConnection();
}

void Pop3Mail::Winsock1_ConnectFailed(platform::ConnectFailure failure, std::string_view reason) {
  socketOpen_ = false;
  Timer1->SetEnabled(false);
  // Another control has taken the record over: this attempt is nobody's concern now.
  if (!OwnsRecord()) return;
  const std::uint32_t attempt = attempt_;
  EndReplyWait();
  switch (failure) {
    case platform::ConnectFailure::Refused:
      RaiseError(texts::ConnectionRefused);
      break;
    case platform::ConnectFailure::HostNotFound:
      RaiseError(texts::HostNotFound);
      break;
    case platform::ConnectFailure::Other:
      RaiseError(std::string(texts::ConnectionFailed) + std::string(reason));
      break;
  }
  // Raised while still Authorizing, as the time-out is. The host may have closed, or
  // connected again, from its handler.
  if (PopState.ConnState != Closed && attempt == attempt_) AbandonConnection();
}

void Pop3Mail::Winsock1_ProxyFailed(std::string_view reason) {
  socketOpen_ = false;
  Timer1->SetEnabled(false);
  if (!OwnsRecord()) return;
  const std::uint32_t attempt = attempt_;
  EndReplyWait();
  RaiseError(std::string(texts::ProxyFailed) + std::string(reason));
  // The socket has given the attempt up already. The host may have closed, or connected
  // again, from its handler.
  if (PopState.ConnState != Closed && attempt == attempt_) AbandonConnection();
}

platform::ProxySettings Pop3Mail::ConnectionProxy() const {
  platform::ProxySettings proxy;
  switch (proxyType_) {
    case ProxySocks5:
      proxy.kind = platform::ProxyKind::Socks5;
      break;
    case ProxyHttpConnect:
      proxy.kind = platform::ProxyKind::HttpConnect;
      break;
    default:
      return proxy;
  }
  proxy.host = proxyServer_;
  proxy.port = proxyPort_;
  proxy.user = proxyUser_;
  proxy.password = proxyPassword_;
  return proxy;
}

void Pop3Mail::AbandonConnection() {
  Winsock1->Close();
  socketOpen_ = false;
  EmptyRecvBuffer();
  PopState.ConnState = Closed;
}

void Pop3Mail::Timer1_Timer() {
  // Raised while still Authorizing; a CloseConnection from the handler makes the one below
  // report "Not Connected".
  RaiseError(texts::TimedOut);
  CloseConnection();
}

// The notifications come from the event loop, where nothing may be thrown; each holds a
// reference to the control while it runs, so a host that lets go of the control from inside
// an event does not pull it away. What cannot be done for want of memory is dropped.
template <class F>
void Pop3Mail::Notified(F&& handler) {
  platform::Ref<Pop3Mail> self(this);
  try {
    handler();
  } catch (...) {
  }
  FlushTrace();
}

void Pop3Mail::SocketConnected() {
  Notified([this] { Winsock1_Connect(); });
}

void Pop3Mail::SocketDataArrival(std::int32_t bytesTotal) {
  Notified([this, bytesTotal] { Winsock1_DataArrival(bytesTotal); });
}

void Pop3Mail::SocketClosed() {
  Notified([this] { Winsock1_Close(); });
}

void Pop3Mail::SocketEncrypted() {
  Notified([this] { Winsock1_Encrypted(); });
}

void Pop3Mail::SocketTlsFailed(platform::TlsFailure failure, std::string_view reason) {
  Notified([this, failure, reason] { Winsock1_TlsFailed(failure, reason); });
}

void Pop3Mail::SocketConnectFailed(platform::ConnectFailure failure, std::string_view reason) {
  Notified([this, failure, reason] { Winsock1_ConnectFailed(failure, reason); });
}

void Pop3Mail::SocketProxyFailed(std::string_view reason) {
  Notified([this, reason] { Winsock1_ProxyFailed(reason); });
}

void Pop3Mail::TimerTick() {
  Notified([this] { Timer1_Timer(); });
}

void Pop3Mail::ReplyTimerEvents::TimerTick() {
  control->Notified([c = control] { c->Timer2_Timer(); });
}

}  // namespace mirvo
