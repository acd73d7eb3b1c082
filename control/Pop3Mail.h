// The POP3 mail control: its automation surface, its saved properties, the hosting events,
// and the conversation with the server. Every outcome reaches the host as an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/ModMirvo.h"
#include "platform/Com.h"
#include "platform/Dispatch.h"
#include "platform/Socket.h"
#include "platform/Variant.h"

namespace mirvo {

struct ParsedMessage;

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
  [[nodiscard]] std::string User() const { return user_; }
  void User(std::string New_User);
  [[nodiscard]] std::string Password() const { return password_; }
  void Password(std::string New_Password);
  [[nodiscard]] std::string PopServer() const { return popServer_; }
  void PopServer(std::string New_PopServer);
  [[nodiscard]] std::int32_t ConnectionTimeOut() const { return connectionTimeOut_; }
  void ConnectionTimeOut(std::int32_t New_ConnectionTimeOut);
  [[nodiscard]] std::int32_t PopPort() const { return popPort_; }
  void PopPort(std::int32_t New_PopPort);
  [[nodiscard]] std::int32_t ReplyTimeOut() const { return replyTimeOut_; }
  void ReplyTimeOut(std::int32_t New_ReplyTimeOut);
  [[nodiscard]] std::int16_t Security() const { return security_; }
  void Security(std::int16_t New_Security);
  [[nodiscard]] std::string TrustedCertificates() const { return trustedCertificates_; }
  void TrustedCertificates(std::string New_TrustedCertificates);
  [[nodiscard]] std::int16_t AuthMethod() const { return authMethod_; }
  void AuthMethod(std::int16_t New_AuthMethod);
  void RetrieveMessages(std::int32_t First, std::int32_t Last);
  [[nodiscard]] std::int32_t TopLines() const { return topLines_; }
  void TopLines(std::int32_t New_TopLines);
  [[nodiscard]] std::string MailStore() const { return mailStore_; }
  void MailStore(std::string New_MailStore);
  [[nodiscard]] bool LeaveOnServer() const { return leaveOnServer_; }
  void LeaveOnServer(bool New_LeaveOnServer);
  void FetchNewMessages();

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
  void ConnectServer();
  void SendLogin(std::string_view verb, const std::string& value);
  void SendLine(const std::string& line);
  // After the greeting (and TLS, when asked for): USER, or AUTH with the chosen mechanism.
  void SendCredentials();
  // The base64 SASL message of AuthMethod for User and Password; false, with Error and the
  // connection closed, when a value would change what the message says.
  [[nodiscard]] bool SaslMessage(std::string& response);
  // Answers a SASL server's "+" continuation.
  void ContinueAuth();
  void StartTls();
  // Ends an attempt the socket has already given up on.
  void AbandonConnection();
  // The wait for a server reply, bounded by ReplyTimeOut: started when a reply is awaited,
  // started again by every arrival, ended when the reply is complete or the connection ends.
  void StartReplyWait();
  void EndReplyWait();
  // Whether the login or a command's reply is awaited on the connection the record tracks.
  [[nodiscard]] bool ReplyAwaited() const;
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
  void TimerTick() override;
  void Winsock1_Connect();
  void Winsock1_DataArrival(std::int32_t bytesTotal);
  void Winsock1_Close();
  void Winsock1_Encrypted();
  void Winsock1_TlsFailed(platform::TlsFailure failure, std::string_view reason);
  void Timer1_Timer();
  void Timer2_Timer();

  // Reception.
  void LoginSteps();
  void RefuseLogin(std::string_view line);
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
  };
  Reply ScanMultiLine(std::int16_t command, TakenReply& out);

  // Retrieval of many messages, and the end of every command.
  // Starts a batch of RETRs for positions first..last (message numbers unless
  // Retrieval.numbers lists them), after a CAPA when pipelining is not known yet.
  void StartBatch(std::int64_t first, std::int64_t last);
  void BatchSteps();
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
  void RaiseMessage(std::string_view body, TakenReply* reply);
  void RaiseUidListing(std::string_view reply);
  void RaiseCapabilities(std::string_view reply);

  // Fetching new mail into MailStore (Fetch.cpp).
  struct FetchRecord;
  void FetchSteps();
  void FetchUidSteps();
  void DeliverMessage(std::int64_t position, TakenReply& reply);
  void StopFetch(const std::string& reason);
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
  void Raise(platform::DispId id, std::span<platform::Variant> args);
  // Sets a property's field and tells the host.
  template <class T>
  void Store(T& field, T value, std::string_view name);
  void PropertyChanged(std::string_view name);

  std::atomic<std::uint32_t> refs_{1};
  platform::ISite* site_ = nullptr;
  platform::DispatchTable dispatch_;

  std::int32_t connectionTimeOut_ = 0;
  std::string user_;
  std::string password_;
  std::string popServer_;
  std::int32_t popPort_ = 110;
  std::int32_t replyTimeOut_ = 60000;
  std::int16_t security_ = 0;
  std::string trustedCertificates_;
  std::int16_t authMethod_ = 0;
  std::int32_t topLines_ = 0;
  std::string mailStore_;
  bool leaveOnServer_ = true;
  std::unique_ptr<FetchRecord> fetch_;  // while FetchNewMessages runs
  std::uint32_t attempt_ = 0;  // counts connection attempts, to tell one from the next
  bool socketOpen_ = false;    // Winsock1 holds a connection, or is making one
  bool inBatchSteps_ = false;  // arrivals during a batch's events only accumulate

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
