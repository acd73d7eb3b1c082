// SPDX-License-Identifier: MIT
// The library's module: the connection record every Pop3Mail control of a thread shares,
// the fixed texts the control reports, and the library's start-up routine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/Scanning.h"

namespace mirvo {

// Command codes (the enumeration hosts see as `comandi`), and "no command in progress".
inline constexpr std::int16_t STAT = 0;
inline constexpr std::int16_t RETR = 1;
inline constexpr std::int16_t LIST = 2;
inline constexpr std::int16_t DELE = 3;
inline constexpr std::int16_t QUIT = 4;
inline constexpr std::int16_t UIDL = 5;
inline constexpr std::int16_t TOP = 6;
inline constexpr std::int16_t NOOP = 7;
inline constexpr std::int16_t RSET = 8;
inline constexpr std::int16_t CAPA = 9;
inline constexpr std::int16_t CmdNone = 10;
// The code CommandComplete reports at the end of FetchNewMessages; no code of Command.
inline constexpr std::int16_t FetchNew = 11;

// Connection states.
inline constexpr std::int16_t Ready = 0;
inline constexpr std::int16_t Authorizing = 1;
inline constexpr std::int16_t Closed = 2;

// The reply a login in Authorizing waits for. Each "+OK" moves it one step on; any other reply
// is the server's refusal.
inline constexpr std::int16_t LoginGreeting = 0;  // the server's greeting
inline constexpr std::int16_t LoginUser = 1;      // the reply to USER
inline constexpr std::int16_t LoginPass = 2;      // the reply to PASS
inline constexpr std::int16_t LoginStls = 3;      // the reply to STLS
inline constexpr std::int16_t LoginHandshake = 4; // TLS is being negotiated after STLS
inline constexpr std::int16_t LoginAuthStart = 5; // the server's empty challenge to a bare AUTH
inline constexpr std::int16_t LoginAuth = 6;      // the reply to the SASL message
inline constexpr std::int16_t LoginAuthError = 7; // the reply after an error continuation
inline constexpr std::int16_t LoginCapa = 8;      // the status line of CAPA before the login
inline constexpr std::int16_t LoginCapaList = 9;  // the lines of that CAPA reply
inline constexpr std::int16_t LoginUtf8 = 10;     // the reply to UTF8
inline constexpr std::int16_t LoginApop = 11;     // the reply to APOP

// Values of Security: how the connection is protected.
inline constexpr std::int16_t SecurityNone = 0;
inline constexpr std::int16_t SecurityStls = 1;      // plain connect, then STLS before the login
inline constexpr std::int16_t SecurityImplicit = 2;  // TLS from the first byte

// Values of AuthMethod: how the login proves who the user is.
inline constexpr std::int16_t AuthUserPass = 0;
inline constexpr std::int16_t AuthPlain = 1;    // SASL PLAIN
inline constexpr std::int16_t AuthXOAuth2 = 2;  // SASL XOAUTH2; Password holds the token
inline constexpr std::int16_t AuthApop = 3;     // APOP, from the greeting's timestamp
inline constexpr std::int16_t AuthCramMd5 = 4;  // SASL CRAM-MD5
inline constexpr std::int16_t AuthScramSha256 = 5;
inline constexpr std::int16_t AuthScramSha1 = 6;
inline constexpr std::int16_t AuthOAuthBearer = 7;  // SASL OAUTHBEARER; Password holds the token
inline constexpr std::int16_t AuthLogin = 8;        // SASL LOGIN
inline constexpr std::int16_t AuthAutomatic = 9;    // the strongest mechanism the server announces

// Values of ProxyType: what the connection goes through.
inline constexpr std::int16_t ProxyNone = 0;
inline constexpr std::int16_t ProxySocks5 = 1;
inline constexpr std::int16_t ProxyHttpConnect = 2;

// Directions of ProtocolTrace.
inline constexpr std::int16_t TraceReceived = 0;
inline constexpr std::int16_t TraceSentLine = 1;

// One POP3 conversation is tracked per thread, whichever control started it. The fields are
// plain integers: CurCommand holds whatever code Command was given while its error is raised.
struct PopStateRecord {
  std::int16_t ConnState = 0;
  std::string RecvBuffer;  // received text not yet consumed
  std::int16_t CurCommand = 0;
  std::int32_t ReceivedCount = 0;  // bytes received for the message being retrieved
  std::int16_t LoginStep = LoginGreeting;  // while Authorizing: the reply awaited
};

extern thread_local PopStateRecord PopState;

class Pop3Mail;
// The control whose connection PopState tracks: the one whose PopConnect started it. Null
// after a new control has reset the record, until the next connection starts. Arrivals and
// closes on any other control's socket never touch the record.
extern thread_local const Pop3Mail* RecordOwner;

// How far reception has looked into RecvBuffer, so no byte is scanned twice. Meaningful only
// together with RecvBuffer: whoever empties the buffer goes through EmptyRecvBuffer.
struct ReplyProgress {
  LineScanner scanner;        // where the next complete line starts
  std::size_t bodyStart = 0;  // offset after a multi-line reply's status line; 0 before it
  Stuffing stuffing;          // the body's lines that begin with "." (offsets from its start)
  std::size_t searched = 0;   // a message's body has been searched for "." up to here
  NotedLines dashLines;       // a large message's lines that begin with "--" (offsets likewise)
  std::size_t dashSearched = 0;  // and it has been searched for them up to here
  std::size_t announced = 0;     // the size the status line announced
  std::vector<EarlyCopy> early;  // a large message's parts, copied as they arrive
  std::size_t earlyUpTo = 0;     // what had arrived of the body when they were last looked for
  bool singleLine = false;    // UIDL of one message: the reply is its status line alone
  std::int16_t uidOf = 0;     // and the message it was asked for
};

extern thread_local ReplyProgress Progress;

// Empties RecvBuffer and forgets how far it was scanned; a large buffer gives its memory back.
void EmptyRecvBuffer();

// Outcomes CommandComplete reports.
inline constexpr std::int16_t OutcomeOk = 0;    // "+OK" (for a batch: to every message)
inline constexpr std::int16_t OutcomeErr = 1;   // any other reply
inline constexpr std::int16_t OutcomeLost = 2;  // the connection ended before the reply did

// What a connection has learnt from CAPA about pipelining.
inline constexpr std::int16_t PipeliningUnknown = 0;  // not asked yet
inline constexpr std::int16_t PipeliningNo = 1;
inline constexpr std::int16_t PipeliningYes = 2;

// The command in progress beyond what PopState says: whether it still owes its
// CommandComplete, and the state of a RetrieveMessages batch.
struct RetrievalRecord {
  bool owesComplete = false;
  std::int16_t command = CmdNone;  // the code CommandComplete reports
  bool batch = false;          // a RetrieveMessages batch is in progress (CurCommand is RETR)
  bool askingCapa = false;     // its CAPA went out; the RETRs wait for the reply
  bool deleting = false;       // the batch sends DELE, not RETR (CurCommand is DELE)
  // The message numbers the batch asks for, by position from 1; empty: each position is the
  // message number itself.
  std::vector<std::int64_t> numbers;
  std::int64_t next = 0;       // the position to ask for next
  std::int64_t last = 0;       // the batch's last position
  std::int32_t inFlight = 0;   // commands sent and not yet answered
  std::size_t inFlightBytes = 0;
  bool allOk = true;           // every message so far was answered "+OK"
  std::size_t consumed = 0;    // bytes at the start of RecvBuffer already handled
  std::size_t metered = 0;     // bytes of the message in progress ReceiveMeter has counted
  std::int16_t pipelining = PipeliningUnknown;  // for the current connection
  std::int64_t number = 0;     // the message whose reply is being handled (RETR, TOP)
};

extern thread_local RetrievalRecord Retrieval;

// Texts of the Error event.
namespace texts {
inline constexpr std::string_view FillProperties = "Fill all necessary properties";
inline constexpr std::string_view UserControlCharacter = "User contains a control character";
inline constexpr std::string_view PasswordControlCharacter = "Password contains a control character";
inline constexpr std::string_view PopServerControlCharacter =
    "PopServer contains a control character";
inline constexpr std::string_view AlreadyConnected = "Already Connected";
inline constexpr std::string_view NotConnect = "Not Connect";
inline constexpr std::string_view CommandNotRecognized = "Command not recognized";
inline constexpr std::string_view NotConnected = "Not Connected";
inline constexpr std::string_view TimedOut = "Connection timed out";
inline constexpr std::string_view ConnectionRefused = "Connection refused";
inline constexpr std::string_view HostNotFound = "Host not found";
// Followed by the system's reason.
inline constexpr std::string_view ConnectionFailed = "Connection failed: ";
inline constexpr std::string_view LoggedIn = "Connected ";
inline constexpr std::string_view NotResponding = "Server not responding";
inline constexpr std::string_view ClosedByServer = "Connection closed by server";
inline constexpr std::string_view TooLong = "Reply too long";
inline constexpr std::string_view OutOfMemory = "Out of memory";
// Followed by a few words of reason.
inline constexpr std::string_view CertificateNotTrusted = "Certificate not trusted: ";
inline constexpr std::string_view TlsFailed = "TLS failed: ";
inline constexpr std::string_view BadSecurity = "Security must be 0, 1 or 2";
inline constexpr std::string_view BadAuthMethod = "AuthMethod must be 0 to 9";
inline constexpr std::string_view NoApop = "Server does not offer APOP";
inline constexpr std::string_view ServerNotProven = "Server failed to prove its identity";
inline constexpr std::string_view NoSecureLogin = "No secure login offered";
inline constexpr std::string_view TrustFileUnreadable =
    "TrustedCertificates names no file that can be read";
inline constexpr std::string_view TrustFileEmpty = "TrustedCertificates holds no certificate";
inline constexpr std::string_view BadProxyType = "ProxyType must be 0, 1 or 2";
// Followed by a few words of reason.
inline constexpr std::string_view ProxyFailed = "Proxy failed: ";
inline constexpr std::string_view NoUniqueIds = "Server has no unique ids";
inline constexpr std::string_view StoreInUse = "Mail store in use";
// Followed by the system's reason.
inline constexpr std::string_view CannotStore = "Cannot store message: ";
// DecodeMessages set True in a build without the decoder (the Windows build).
inline constexpr std::string_view DecodingUnavailable = "Decoding is not available in this build";
}  // namespace texts

inline constexpr const char* HelpFileName = "Lumaret.hlp";

// The application object of the library: its help file name.
struct AppRecord {
  std::string HelpFile;
};
extern thread_local AppRecord App;

// Runs once per thread before the thread's first control is created.
void ModuleMain();
// Runs ModuleMain if it has not run on this thread yet.
void EnsureModuleStarted();

// A window of the library shown modally with no owner.
class IModalWindow {
 public:
  virtual ~IModalWindow() = default;
  // Returns when the user has closed the window.
  virtual void ShowModal() = 0;
};
using ModalWindowFactory = std::unique_ptr<IModalWindow> (*)();

// The library installs the About window's maker; tests may install their own.
void SetAboutWindowFactory(ModalWindowFactory factory);
[[nodiscard]] ModalWindowFactory AboutWindowFactory();

// The About window while ShowAbout runs, else null.
extern thread_local IModalWindow* AboutWindow;

}  // namespace mirvo
