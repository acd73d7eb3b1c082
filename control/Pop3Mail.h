// SPDX-License-Identifier: MIT
// The POP3 mail control: its automation surface, its saved properties, the hosting events,
// and the conversation with the server. Every outcome reaches the host as an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/ConnectionSettings.h"
#include "control/ModMirvo.h"
#include "control/Trace.h"
#include "control/Transfer.h"
#include "control/sasl/Login.h"
#include "platform/Com.h"
#include "platform/Dispatch.h"
#include "platform/Socket.h"
#include "platform/Variant.h"

namespace mirvo {

struct ParsedMessage;
namespace decoding {
struct DecodedMessage;
}

class Pop3Mail final : public platform::IControl,
                       private platform::ISocketEvents,
                       private platform::ITimerEvents {
 public:
  // Creates the control with one reference; its children come from `components`, which must
  // outlive it.
  static Pop3Mail* Create(platform::IComponentFactory& components);

  // IUnknown
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // IDispatch
  platform::HResult GetIDsOfNames(std::string_view name, platform::DispId& id) override;
  platform::HResult Invoke(platform::DispId id, platform::InvokeKind kind,
                           std::span<platform::Variant> args,
                           platform::Variant* result) override;
  // IControl
  void SetSite(platform::ISite* site) override;
  void InitNew() override { UserControl_InitProperties(); }
  void Load(platform::IPropertyBag& bag) override { UserControl_ReadProperties(bag); }
  void Save(platform::IPropertyBag& bag) override { UserControl_WriteProperties(bag); }
  void Resize() override { UserControl_Resize(); }

  // The members of _Pop3Mail.
  void ShowAbout();
  bool PopConnect();
  std::int16_t Command(std::int16_t TypeCommand, std::int16_t Param = 0);
  void CloseConnection();
  [[nodiscard]] std::string User() const { return settings_.user; }
  void User(std::string New_User);
  [[nodiscard]] std::string Password() const { return settings_.password; }
  void Password(std::string New_Password);
  [[nodiscard]] std::string PopServer() const { return settings_.popServer; }
  void PopServer(std::string New_PopServer);
  [[nodiscard]] std::int32_t ConnectionTimeOut() const { return connectionTimeOut_; }
  void ConnectionTimeOut(std::int32_t New_ConnectionTimeOut);
  [[nodiscard]] std::int32_t PopPort() const { return settings_.popPort; }
  void PopPort(std::int32_t New_PopPort);
  [[nodiscard]] std::int32_t ReplyTimeOut() const { return replyTimeOut_; }
  void ReplyTimeOut(std::int32_t New_ReplyTimeOut);
  [[nodiscard]] std::int16_t Security() const { return settings_.security; }
  void Security(std::int16_t New_Security);
  [[nodiscard]] std::string TrustedCertificates() const { return settings_.trustedCertificates; }
  void TrustedCertificates(std::string New_TrustedCertificates);
  [[nodiscard]] std::int16_t AuthMethod() const { return settings_.authMethod; }
  void AuthMethod(std::int16_t New_AuthMethod);
  void RetrieveMessages(std::int32_t First, std::int32_t Last);
  [[nodiscard]] std::int32_t TopLines() const { return topLines_; }
  void TopLines(std::int32_t New_TopLines);
  [[nodiscard]] std::string ResponseCode() const { return responseCode_; }
  [[nodiscard]] std::int16_t ProxyType() const { return proxyType_; }
  void ProxyType(std::int16_t New_ProxyType);
  [[nodiscard]] std::string ProxyServer() const { return proxyServer_; }
  void ProxyServer(std::string New_ProxyServer);
  [[nodiscard]] std::int32_t ProxyPort() const { return proxyPort_; }
  void ProxyPort(std::int32_t New_ProxyPort);
  [[nodiscard]] std::string ProxyUser() const { return proxyUser_; }
  void ProxyUser(std::string New_ProxyUser);
  [[nodiscard]] std::string ProxyPassword() const { return proxyPassword_; }
  void ProxyPassword(std::string New_ProxyPassword);
  [[nodiscard]] bool TraceProtocol() const { return traceProtocol_; }
  void TraceProtocol(bool New_TraceProtocol);
  void Abort();
  [[nodiscard]] bool DecodeMessages() const { return decodeMessages_; }
  void DecodeMessages(bool New_DecodeMessages);
  [[nodiscard]] std::string AttachmentFolder() const { return attachmentFolder_; }
  void AttachmentFolder(std::string New_AttachmentFolder);
  [[nodiscard]] std::string MailStore() const { return mailStore_; }
  void MailStore(std::string New_MailStore);
  [[nodiscard]] bool LeaveOnServer() const { return leaveOnServer_; }
  void LeaveOnServer(bool New_LeaveOnServer);
  void FetchNewMessages();
  [[nodiscard]] bool Utf8Mode() const { return settings_.utf8Mode; }
  void Utf8Mode(bool New_Utf8Mode);

 private:
  explicit Pop3Mail(platform::IComponentFactory& components);
  ~Pop3Mail() override;
  Pop3Mail(const Pop3Mail&) = delete;
  Pop3Mail& operator=(const Pop3Mail&) = delete;

  void BindMembers();

  // Hosting events.
  void UserControl_Initialize();
  void UserControl_InitProperties();
  void UserControl_ReadProperties(platform::IPropertyBag& PropBag);
  void UserControl_WriteProperties(platform::IPropertyBag& PropBag);
  void UserControl_Resize();
  void UserControl_Terminate();

  // Connection and commands.
  void ConnectServer(const ConnectionSettings& wanted);
  void SendLogin(std::string_view verb, const std::string& value);
  void SendLine(const std::string& line);
  // After the greeting (and TLS, when asked for): CAPA first when the login needs to know what
  // the server offers, else the credentials.
  void BeginLogin();
  // Once CAPA is answered (or refused): UTF8 when asked for and offered, else the credentials.
  void CapabilitiesKnown();
  // USER, APOP, or AUTH with the chosen mechanism; the automatic choice is made here.
  void SendCredentials();
  // Answers a SASL server's "+" continuation `line`.
  void ContinueAuth(std::string_view line);
  void StartTls();
  // Ends an attempt the socket has already given up on.
  void AbandonConnection();
  // The proxy settings of this moment, which the connection PopConnect starts keeps.
  [[nodiscard]] platform::ProxySettings ConnectionProxy() const;
  // The wait for a server reply, bounded by ReplyTimeOut: started when a reply is awaited,
  // started again by every arrival of a multi-line reply (never of a status line), ended when
  // the reply is complete or the connection ends.
  void StartReplyWait();
  void EndReplyWait();
  // Whether the login or a command's reply is awaited on the connection the record tracks.
  [[nodiscard]] bool ReplyAwaited() const;
  // Whether that reply is a listing or a message (not the login's, nor a status line alone).
  [[nodiscard]] bool MultiLineAwaited() const;
  [[nodiscard]] bool OwnsRecord() const { return RecordOwner == this; }
  // Sends QUIT on and closes this control's own socket if it holds a connection; leaves the
  // record alone.
  void DropOwnConnection();

  // Notifications of the children.
  template <class F>
  void Notified(F&& handler);
  void SocketConnected() override;
  void SocketDataArrival(std::int32_t bytesTotal) override;
  void SocketClosed() override;
  void SocketEncrypted() override;
  void SocketTlsFailed(platform::TlsFailure failure, std::string_view reason) override;
  void SocketConnectFailed(platform::ConnectFailure failure, std::string_view reason) override;
  void SocketProxyFailed(std::string_view reason) override;
  void TimerTick() override;
  void Winsock1_Connect();
  void Winsock1_DataArrival(std::int32_t bytesTotal);
  void Winsock1_Close();
  void Winsock1_Encrypted();
  void Winsock1_TlsFailed(platform::TlsFailure failure, std::string_view reason);
  void Winsock1_ConnectFailed(platform::ConnectFailure failure, std::string_view reason);
  void Winsock1_ProxyFailed(std::string_view reason);
  void Timer1_Timer();
  void Timer2_Timer();

  // Reception.
  void LoginSteps();
  void RefuseLogin(std::string_view line);
  // The lines of the CAPA reply asked for before the login.
  void LoginCapaSteps();
  void CommandSteps();
  // The status line of a one-line reply once it is complete, the wait for the server ended;
  // none while it is incomplete, or when it is too long and the reply was abandoned.
  std::optional<std::string_view> StatusLine();
  void FailCommand(std::string line);
  // Ends the reply (login or command) with an Error, then closes the connection.
  void AbandonReply(std::string_view text);
  void TakeArrival(std::int32_t bytesTotal);
  // A multi-line reply at the start of what RecvBuffer holds unhandled.
  enum class Reply : std::uint8_t { Incomplete, Refused, Complete, TooLong };
  struct TakenReply {
    std::string text;       // Refused: the status line; Complete: holds the body
    std::string_view body;  // Complete: the reply's text inside `text`, dot-unstuffed unless
    Stuffing stuffing;      // a message's lines that began with "." still carry the extra dot
    NotedLines dashLines;   // a message's lines that begin with "--", where they were noted
    std::vector<EarlyCopy> early;  // a message's parts copied while it arrived, where they were
    std::size_t size = 0;   // Refused, Complete: the reply's bytes as they came, terminator too
  };
  Reply ScanMultiLine(std::int16_t command, TakenReply& out);

  // Retrieval of many messages, and the end of every command.
  // Starts a batch of RETRs for positions first..last (message numbers unless
  // Retrieval.numbers lists them), after a CAPA when pipelining is not known yet.
  void StartBatch(std::int64_t first, std::int64_t last);
  void BatchSteps();
  // ReceiveMeter for the batch's message in progress, of which `received` bytes are here.
  void MeterBatchReply(std::size_t received);
  bool CapaSteps();
  void SendWindow();
  // The position whose reply has come, the oldest in flight.
  std::int64_t MessageAnswered();
  void FinishBatch();
  // Raises CommandComplete for the command in progress, unless it has been raised already.
  void CompleteCommand(std::int16_t outcome);
  // `reply`: the reply `text` lies in, with what was noted of its lines while it arrived; a
  // message's last part may take over its memory. Null: `text` stands alone, as it is.
  void ParseResponse(std::int16_t command, std::string_view text, TakenReply* reply = nullptr);
  void RaiseListing(std::string_view reply);
  // The events of one retrieved message: its header and parts, then, with DecodeMessages, its
  // decoded events. Retrieval.number names the message.
  void RaiseMessage(std::string_view body, TakenReply* reply);
  // MessageDecoded, the Error of attachments that could not be saved, and AttachmentFound,
  // for message `number`.
  void RaiseDecoded(const decoding::DecodedMessage& message, std::int64_t number);
  void RaiseUidListing(std::string_view reply);
  void RaiseCapabilities(std::string_view reply);

  // The protocol trace and ResponseCode (Trace.cpp). Lines are queued where they are sent or
  // recognised, and raised as ProtocolTrace before the next other event, at the end of a
  // notification and at the end of a method the host called: only where the host may call
  // back in anyway.
  // `sent`: the socket took the line; a line it refused is not traced.
  void TraceSent(std::string_view line, bool sent);
  // A status line received (of the login or of a command), or a SASL challenge: ResponseCode
  // and the trace.
  void NoteStatusLine(std::string_view line);
  // The lines of a listing reply (LIST, UIDL, CAPA), `body` dot-unstuffed, and its end line.
  void TraceListing(std::string_view body);
  void FlushTrace() noexcept;
  // Raises the queue on leaving the scope it is made in.
  struct FlushOnExit {
    explicit FlushOnExit(Pop3Mail& c) : control(c) {}
    ~FlushOnExit() { control.FlushTrace(); }
    FlushOnExit(const FlushOnExit&) = delete;
    FlushOnExit& operator=(const FlushOnExit&) = delete;
    Pop3Mail& control;
  };

  // TransferProgress (Transfer.cpp).
  // The number of the message whose reply is awaited next.
  [[nodiscard]] std::int64_t MessageAwaited() const;
  // A report while the message arrives, when one is due.
  void ReportTransfer();
  // The last report, once the message with `reply` is complete; false when the host ended
  // the session from its handler.
  [[nodiscard]] bool FinishTransfer(const TakenReply& reply);
  // Fetching new mail into MailStore (Fetch.cpp).
  struct FetchRecord;
  void FetchSteps();
  void FetchUidSteps();
  void DeliverMessage(std::int64_t position, TakenReply& reply);
  void StopFetch(const std::string& reason);
  void StoreBatch();
  void AnnounceStored();
  [[nodiscard]] bool FetchHasBatch() const;
  void FetchRetrieved();
  void DeleteSteps();
  void FetchQuitSteps();
  // Ends the fetch with CommandComplete: the store is released first.
  void EndFetch(std::int16_t outcome);
  void ReleaseStore();

  // Events.
  void RaiseError(std::string_view text);
  void RaisePopMessage(std::string_view msg, std::int16_t number, std::int32_t size);
  void RaiseMessageUid(std::int16_t number, std::string_view uid);
  // Raises ProtocolTrace for what the trace queue holds first.
  void Raise(platform::DispId id, std::span<platform::Variant> args);
  void RaiseNow(platform::DispId id, std::span<platform::Variant> args);
  // Sets a property's field and tells the host.
  template <class T>
  void Store(T& field, T value, std::string_view name);
  void PropertyChanged(std::string_view name);

  std::atomic<std::uint32_t> refs_{1};
  platform::ISite* site_ = nullptr;
  platform::DispatchTable dispatch_;

  std::int32_t connectionTimeOut_ = 0;
  ConnectionSettings settings_;    // as the properties hold them
  ConnectionSettings connection_;  // as the latest PopConnect took them
  sasl::LoginRecord login_;        // what the latest connection's login has learnt
  std::int32_t replyTimeOut_ = 60000;
  std::int32_t topLines_ = 0;
  std::string responseCode_;
  std::int16_t proxyType_ = 0;
  std::string proxyServer_;
  std::int32_t proxyPort_ = 1080;
  std::string proxyUser_;
  std::string proxyPassword_;
  bool traceProtocol_ = false;
  TraceRedactor redactor_;
  struct TracedLine {
    std::int16_t direction;
    std::string line;
  };
  std::deque<TracedLine> traceQueue_;
  TransferMeter transfer_;
  ListedSizes listed_;             // of the current connection
  std::int64_t retrNumber_ = 0;    // the message a Command with RETR or TOP asked for
  bool decodeMessages_ = false;
  std::string attachmentFolder_;
  std::string mailStore_;
  bool leaveOnServer_ = true;
  std::unique_ptr<FetchRecord> fetch_;  // while FetchNewMessages runs
  std::uint32_t attempt_ = 0;  // counts connection attempts, to tell one from the next
  bool socketOpen_ = false;    // Winsock1 holds a connection, or is making one
  bool inBatchSteps_ = false;  // arrivals during a batch's events only accumulate
  bool quitAnswered_ = false;  // the server has answered QUIT: its close is no news

  // Told apart from Timer1's tick: Timer2 bounds the wait for a reply.
  struct ReplyTimerEvents final : platform::ITimerEvents {
    explicit ReplyTimerEvents(Pop3Mail* c) : control(c) {}
    void TimerTick() override;
    Pop3Mail* control;
  } replyTimerEvents_{this};

  std::unique_ptr<platform::ITimer> Timer1;
  std::unique_ptr<platform::ISocket> Winsock1;
  std::unique_ptr<platform::ITimer> Timer2;
};

// Live controls and locks of the library, for DllCanUnloadNow.
platform::ModuleLock& LibraryLock();

}  // namespace mirvo
