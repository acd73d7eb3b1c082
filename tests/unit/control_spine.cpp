// SPDX-License-Identifier: MIT
// The control's surface, saved properties and connection handling, driven with fakes.
#include <gtest/gtest.h>

#include <functional>

#include "control/decoding/Decoder.h"
#include "platform/PropertyBag.h"
#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

using platform::InvokeKind;
using platform::MemoryPropertyBag;
using platform::Variant;

// Looks the name up, invokes it as a property get and returns the value as text: strings come back
// quoted, so an empty string reads as two quote marks, numbers come back bare and Booleans as True
// or False. The checks are EXPECT, so a failed lookup or call still returns the text of whatever
// is in r.
std::string Get(Pop3Mail* c, const char* name) {
  platform::DispId id = 0;
  EXPECT_EQ(c->GetIDsOfNames(name, id), platform::S_OK);
  Variant r;
  EXPECT_EQ(c->Invoke(id, InvokeKind::PropertyGet, {}, &r), platform::S_OK);
  return automate::FormatValue(r);
}

// What a saved DecodeMessages True loads as: False in a build without the decoder.
const char* DecodeTrue() { return decoding::Available() ? "True" : "False"; }

// --- Properties and persistence ---

TEST_F(ControlTest, FirstPlacementDefaults) {
  // The fixture's control is fresh and never loaded, so each property shows its first-placement
  // value.
  EXPECT_EQ(Get(control, "User"), "\"\"");
  EXPECT_EQ(Get(control, "Password"), "\"\"");
  EXPECT_EQ(Get(control, "PopServer"), "\"\"");
  // ConnectionTimeOut defaults to 50000, but the connect timer runs at 5000 whatever this holds,
  // as the connecting tests show.
  EXPECT_EQ(Get(control, "ConnectionTimeOut"), "50000");
  EXPECT_EQ(Get(control, "PopPort"), "110");
  EXPECT_EQ(Get(control, "ReplyTimeOut"), "60000");
  EXPECT_EQ(Get(control, "Security"), "0");
  EXPECT_EQ(Get(control, "TrustedCertificates"), "\"\"");
  EXPECT_EQ(Get(control, "AuthMethod"), "0");
  EXPECT_EQ(Get(control, "TopLines"), "0");
  EXPECT_EQ(Get(control, "DecodeMessages"), "False");
  EXPECT_EQ(Get(control, "AttachmentFolder"), "\"\"");
  EXPECT_EQ(Get(control, "Utf8Mode"), "False");
  // Placing the control also sets the site's help file.
  EXPECT_EQ(site.helpFile, "Lumaret.hlp");
  // Taking the defaults raises no change notification and no other event.
  ExpectTranscript("");
}

// Load asks the bag for every name in a fixed order, whether or not the bag holds it. That
// includes names whose values are not checked here, such as MailStore, the proxy settings and
// TraceProtocol.
TEST_F(ControlTest, LoadReadsEveryNameWithItsDefault) {
  // Every field from topLines on has a default, so a row only spells out the columns it changes.
  // The six before it must always be given.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Variant>> saved;
    const char* user;
    const char* password;
    const char* server;
    const char* timeout;
    const char* port;
    const char* replyTimeOut;
    const char* topLines = "0";
    const char* security = "0";
    const char* trusted = "\"\"";
    const char* authMethod = "0";
    const char* decode = "False";
    const char* folder = "\"\"";
    const char* utf8Mode = "False";
  };
  // The rows pin down the conversion rules. Text that parses is converted to the property's type,
  // so " 0 " becomes 0 and "1500" becomes 1500. Text that does not parse keeps the default, and so
  // does a number too large for the type: 99999999999 is beyond a Long, and AuthMethod 70000 is
  // beyond an Integer's 32767, so it stays 0. Security 7 and AuthMethod -1 fit an Integer and are
  // kept as saved.
  const Case cases[] = {
      {"empty bag gives the defaults", {}, "\"\"", "\"\"", "\"\"", "50000", "110", "60000"},
      {"saved values",
       {{"User", Variant::String("bob")},
        {"Password", Variant::String("pw")},
        {"PopServer", Variant::String("mail")},
        {"ConnectionTimeOut", Variant::Long(-1)},
        {"PopPort", Variant::Long(2110)},
        {"ReplyTimeOut", Variant::Long(0)},
        {"TopLines", Variant::Long(12)},
        {"Security", Variant::Integer(2)},
        {"TrustedCertificates", Variant::String("/etc/mirvo/ca.pem")},
        {"AuthMethod", Variant::Integer(1)},
        {"DecodeMessages", Variant::Boolean(true)},
        {"AttachmentFolder", Variant::String("/srv/mail/attachments")},
        {"Utf8Mode", Variant::Boolean(true)}},
       "\"bob\"", "\"pw\"", "\"mail\"", "-1", "2110", "0", "12", "2", "\"/etc/mirvo/ca.pem\"",
       "1", DecodeTrue(), "\"/srv/mail/attachments\"", "True"},
      {"decoding saved as text or a number is converted",
       {{"DecodeMessages", Variant::String("True")}},
       "\"\"", "\"\"", "\"\"", "50000", "110", "60000", "0", "0", "\"\"", "0", DecodeTrue()},
      {"decoding that is not a Boolean keeps the default",
       {{"DecodeMessages", Variant::String("sometimes")}},
       "\"\"", "\"\"", "\"\"", "50000", "110", "60000"},
      {"Utf8Mode saved as text is converted",
       {{"Utf8Mode", Variant::String("true")}}, "\"\"", "\"\"", "\"\"", "50000", "110", "60000",
       "0", "0", "\"\"", "0", "False", "\"\"", "True"},
      {"Utf8Mode that is not a Boolean keeps the default",
       {{"Utf8Mode", Variant::String("yes")}}, "\"\"", "\"\"", "\"\"", "50000", "110", "60000"},
      {"top lines saved as text are converted, and may be negative",
       {{"TopLines", Variant::String("-3")}}, "\"\"", "\"\"", "\"\"", "50000", "110", "60000",
       "-3"},
      {"top lines that are not a Long keep the default",
       {{"TopLines", Variant::String("all")}}, "\"\"", "\"\"", "\"\"", "50000", "110", "60000",
       "0"},
      {"numbers saved as text are converted",
       {{"ConnectionTimeOut", Variant::String(" 0 ")},
        {"PopPort", Variant::Integer(995)},
        {"ReplyTimeOut", Variant::String("1500")},
        {"Security", Variant::String("1")},
        {"AuthMethod", Variant::Long(2)}},
       "\"\"", "\"\"", "\"\"", "0", "995", "1500", "0", "1", "\"\"", "2"},
      {"a time-out that is not a Long keeps the default",
       {{"ConnectionTimeOut", Variant::String("soon")}, {"ReplyTimeOut", Variant::String("never")}},
       "\"\"", "\"\"", "\"\"", "50000", "110", "60000"},
      {"a time-out out of range keeps the default",
       {{"ConnectionTimeOut", Variant::String("99999999999")},
        {"ReplyTimeOut", Variant::String("99999999999")}},
       "\"\"", "\"\"", "\"\"", "50000", "110", "60000"},
      // Kept as saved: PopConnect names the property when it is used.
      {"security out of range is loaded as saved",
       {{"Security", Variant::Integer(7)}, {"AuthMethod", Variant::Integer(-1)}},
       "\"\"", "\"\"", "\"\"", "50000", "110", "60000", "0", "7", "\"\"", "-1"},
      {"security that is not an Integer keeps the default",
       {{"Security", Variant::String("tls")}, {"AuthMethod", Variant::Long(70000)}},
       "\"\"", "\"\"", "\"\"", "50000", "110", "60000"},
  };
  // Each case loads a new control from a bag holding only that case's values, so nothing carries
  // over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPropertyBag bag;
    for (const auto& [name, value] : c.saved) bag.Put(name, value);
    Pop3Mail* loaded = Pop3Mail::Create(components);
    // The site is set before Load, as in every other place that creates a control here.
    loaded->SetSite(&site);
    loaded->Load(bag);
    // Password is among the reads even though Save never writes it. ProxyPassword is not read at
    // all.
    EXPECT_EQ(bag.Reads(), (std::vector<std::string>{"User", "Password", "PopServer",
                                                     "ConnectionTimeOut", "PopPort",
                                                     "ReplyTimeOut", "Security",
                                                     "TrustedCertificates", "AuthMethod",
                                                     "TopLines", "DecodeMessages",
                                                     "AttachmentFolder", "MailStore",
                                                     "LeaveOnServer", "ProxyType",
                                                     "ProxyServer", "ProxyPort", "ProxyUser",
                                                     "TraceProtocol", "Utf8Mode"}));
    EXPECT_EQ(Get(loaded, "User"), c.user);
    EXPECT_EQ(Get(loaded, "Password"), c.password);
    EXPECT_EQ(Get(loaded, "PopServer"), c.server);
    EXPECT_EQ(Get(loaded, "ConnectionTimeOut"), c.timeout);
    EXPECT_EQ(Get(loaded, "PopPort"), c.port);
    EXPECT_EQ(Get(loaded, "ReplyTimeOut"), c.replyTimeOut);
    EXPECT_EQ(Get(loaded, "TopLines"), c.topLines);
    EXPECT_EQ(Get(loaded, "Security"), c.security);
    EXPECT_EQ(Get(loaded, "TrustedCertificates"), c.trusted);
    EXPECT_EQ(Get(loaded, "AuthMethod"), c.authMethod);
    EXPECT_EQ(Get(loaded, "DecodeMessages"), c.decode);
    EXPECT_EQ(Get(loaded, "AttachmentFolder"), c.folder);
    EXPECT_EQ(Get(loaded, "Utf8Mode"), c.utf8Mode);
    // The transcript is cleared after the release, so whatever loading or destroying wrote cannot
    // leak into the next case.
    loaded->Release();
    t.Clear();
  }
}

// The control is loaded from a bag holding a password and a proxy password, then saved into a
// second bag. This shows that neither password is written out.
TEST_F(ControlTest, SaveWritesNoPassword) {
  MemoryPropertyBag saved;
  saved.Put("User", Variant::String("bob"));
  saved.Put("Password", Variant::String("pw"));
  saved.Put("ConnectionTimeOut", Variant::Long(-1));
  saved.Put("ReplyTimeOut", Variant::Long(0));
  saved.Put("Security", Variant::Integer(2));
  saved.Put("AuthMethod", Variant::Integer(2));
  saved.Put("TopLines", Variant::Long(5));
  saved.Put("DecodeMessages", Variant::Boolean(true));
  saved.Put("AttachmentFolder", Variant::String("/srv/att"));
  saved.Put("ProxyType", Variant::Integer(2));
  saved.Put("ProxyServer", Variant::String("proxy.example"));
  saved.Put("ProxyUser", Variant::String("carl"));
  saved.Put("ProxyPassword", Variant::String("proxy-pw"));
  // TraceProtocol is saved as text here; Load converts it, and it is written back as True.
  saved.Put("TraceProtocol", Variant::String("True"));
  saved.Put("Utf8Mode", Variant::Boolean(true));
  Pop3Mail* loaded = Pop3Mail::Create(components);
  loaded->SetSite(&site);
  loaded->Load(saved);
  MemoryPropertyBag bag;
  // Each write carries its value and its default; the bag keeps only the values that differ from
  // their default.
  loaded->Save(bag);
  std::string writes;
  for (const auto& w : bag.Writes()) {
    writes += w.name + "=" + automate::FormatValue(w.value) + " default " +
              automate::FormatValue(w.defaultValue) + "\n";
  }
  // The writes follow the same order as the reads, without Password and without ProxyPassword.
  EXPECT_EQ(writes,
            "User=\"bob\" default \"\"\n"
            "PopServer=\"\" default \"\"\n"
            "ConnectionTimeOut=-1 default 50000\n"
            "PopPort=110 default 110\n"
            "ReplyTimeOut=0 default 60000\n"
            "Security=2 default 0\n"
            "TrustedCertificates=\"\" default \"\"\n"
            "AuthMethod=2 default 0\n"
            "TopLines=5 default 0\n"
            "DecodeMessages=" + std::string(DecodeTrue()) + " default False\n"
            "AttachmentFolder=\"/srv/att\" default \"\"\n"
            "MailStore=\"\" default \"\"\n"
            "LeaveOnServer=True default True\n"
            "ProxyType=2 default 0\n"
            "ProxyServer=\"proxy.example\" default \"\"\n"
            "ProxyPort=1080 default 1080\n"
            "ProxyUser=\"carl\" default \"\"\n"
            "TraceProtocol=True default False\n"
            "Utf8Mode=True default False\n");
  // No stored entry exists under the key "password".
  EXPECT_EQ(bag.Values().count("password"), 0u);
  // The count follows from the 19 writes. PopServer, PopPort, TrustedCertificates, MailStore,
  // LeaveOnServer and ProxyPort equal their defaults, which leaves 13. DecodeMessages also equals
  // its default False where the decoder is unavailable, which leaves 12.
  EXPECT_EQ(bag.Values().size(), decoding::Available() ? 13u : 12u)
      << "values equal to their defaults are left out";
  // ProxyPassword was present in the loaded bag, yet it reads as empty.
  EXPECT_EQ(Get(loaded, "ProxyPassword"), "\"\"") << "a saved proxy password is never read";
  loaded->Release();
}

// Every property let raises a change notification, in call order. This holds when the value is
// unchanged (User "a" twice, ReplyTimeOut already 60000) and for values such as AuthMethod 9 or
// TopLines -1.
TEST_F(ControlTest, EveryLetNotifiesEvenWhenUnchanged) {
  control->User("a");
  control->User("a");
  control->Password("");
  control->PopServer("x");
  control->ConnectionTimeOut(0);
  control->PopPort(110);
  control->ReplyTimeOut(60000);
  control->Security(0);
  control->TrustedCertificates("");
  control->AuthMethod(9);
  control->TopLines(0);
  control->TopLines(-1);
  control->DecodeMessages(false);
  control->AttachmentFolder("");
  ExpectTranscript(
      "changed User\nchanged User\nchanged Password\nchanged PopServer\n"
      "changed ConnectionTimeOut\nchanged PopPort\nchanged ReplyTimeOut\n"
      "changed Security\nchanged TrustedCertificates\nchanged AuthMethod\nchanged TopLines\n"
      "changed TopLines\nchanged DecodeMessages\nchanged AttachmentFolder\n");
}

// Resize forces the site's extent to 500 by 600 whatever the host asked for. This includes a size
// that is already 500 by 600, which must stay as it is.
TEST_F(ControlTest, ResizeKeepsFiveHundredBySixHundredTwips) {
  for (const auto& [w, h] : {std::pair{4800.f, 3600.f}, {100.f, 100.f}, {500.f, 600.f}}) {
    site.width = w;
    site.height = h;
    control->Resize();
    EXPECT_EQ(site.width, 500.f);
    EXPECT_EQ(site.height, 600.f);
  }
}

// --- Dispatch ---

TEST_F(ControlTest, DispatchByNameAndIdentifierWithCoercion) {
  // Commands are only accepted when the connection is Ready and idle, so the dispatch cases need a
  // finished login.
  LogIn();
  struct Case {
    const char* name;
    std::vector<Variant> args;
    platform::HResult hr;
    const char* transcript;
  };
  // The by-reference case passes the address of this RETR code; Invoke has to read through the
  // reference to send RETR.
  std::int16_t typeVar = RETR;
  // Arguments are in declaration order: the command type, then the optional Param. An omitted
  // Param sends 0. Text "7" is coerced to 7 and "abc" gives a type mismatch. 40000 overflows,
  // because Param must fit an Integer. No arguments at all is a missing required parameter, and
  // three arguments is a bad count. None of the failing cases sends anything.
  const Case cases[] = {
      {"Param as text", {Variant::Long(RETR), Variant::String("7")}, platform::S_OK,
       "sent \"RETR 7\\r\\n\"\n"},
      {"by-reference TypeCommand", {Variant::RefInteger(&typeVar), Variant::Integer(2)},
       platform::S_OK, "sent \"RETR 2\\r\\n\"\n"},
      {"Param omitted", {Variant::Long(RETR)}, platform::S_OK, "sent \"RETR 0\\r\\n\"\n"},
      {"Param not a number", {Variant::Long(RETR), Variant::String("abc")},
       platform::DISP_E_TYPEMISMATCH, ""},
      {"Param beyond an Integer", {Variant::Long(RETR), Variant::Long(40000)},
       platform::DISP_E_OVERFLOW, ""},
      {"TypeCommand missing", {}, platform::DISP_E_PARAMNOTOPTIONAL, ""},
      {"too many arguments", {Variant::Long(0), Variant::Long(0), Variant::Long(0)},
       platform::DISP_E_BADPARAMCOUNT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sent command stays in CurCommand until its reply, and Command refuses while one is held.
    // Each case therefore resets it, or only the first case would send.
    PopState.CurCommand = CmdNone;
    std::vector<Variant> args = c.args;
    Variant result;
    EXPECT_EQ(control->Invoke(0x60030006, InvokeKind::Method, args, &result), c.hr);
    if (c.hr == platform::S_OK) {
      // A successful dispatch of this method returns 0.
      EXPECT_EQ(automate::FormatValue(result), "0");
    }
    ExpectTranscript(c.transcript);
  }

  platform::DispId id = 0;
  // Name lookup ignores case: "popconnect" resolves to PopConnect's identifier.
  EXPECT_EQ(control->GetIDsOfNames("popconnect", id), platform::S_OK);
  EXPECT_EQ(id, 0x60030005);
  EXPECT_EQ(control->GetIDsOfNames("Nothing", id), platform::DISP_E_UNKNOWNNAME);
  // An identifier the control does not know is refused as member not found, rather than as an
  // unknown name.
  EXPECT_EQ(control->Invoke(0x12345, InvokeKind::Method, {}, nullptr),
            platform::DISP_E_MEMBERNOTFOUND);
}

// PopConnect through dispatch returns False both when it fails at once and when it starts a
// connect.
TEST_F(ControlTest, PopConnectAlwaysReturnsFalse) {
  Variant result;
  EXPECT_EQ(control->Invoke(0x60030005, InvokeKind::Method, {}, &result), platform::S_OK);
  EXPECT_EQ(automate::FormatValue(result), "False");
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  // This discards the first call's error and the three change notifications, so only the second
  // call's connect line is checked.
  t.Clear();
  EXPECT_EQ(control->Invoke(0x60030005, InvokeKind::Method, {}, &result), platform::S_OK);
  EXPECT_EQ(automate::FormatValue(result), "False");
  ExpectTranscript("connect h:110\n");
}

// --- Connecting ---

TEST_F(ControlTest, PopConnectNeedsEveryAccountProperty) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* server;
  };
  const Case cases[] = {
      {"no server", "u", "p", ""},
      {"no user", "", "p", "h"},
      {"no password", "u", "", "h"},
  };
  // Each case leaves out exactly one of server, user and password. Each one gives the same error,
  // leaves the state Closed, starts no connect timer and sends no connect line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->User(c.user);
    control->Password(c.password);
    control->PopServer(c.server);
    t.Clear();
    EXPECT_FALSE(control->PopConnect());
    ExpectTranscript("Error(\"Fill all necessary properties\")\n");
    EXPECT_EQ(PopState.ConnState, Closed);
    EXPECT_FALSE(timer().Enabled());
  }
}

TEST_F(ControlTest, ConnectSendsLoginWhenTheSocketConnects) {
  control->User("alice");
  control->Password("secret");
  control->PopServer("127.0.0.1");
  control->PopPort(2110);
  t.Clear();
  // PopConnect moves straight to Authorizing and starts the connect timer at 5000 ms, before the
  // socket has connected.
  control->PopConnect();
  EXPECT_EQ(PopState.ConnState, Authorizing);
  EXPECT_TRUE(timer().Enabled());
  EXPECT_EQ(timer().interval, 5000);
  // A second PopConnect during the attempt reports "Already Connected" and does not connect a
  // second time.
  control->PopConnect();
  ExpectTranscript("connect 127.0.0.1:2110\nError(\"Already Connected\")\n");

  control->User("alice2");  // applies to the next PopConnect, not to this login
  t.Clear();
  // Once the socket connects the connect timer stops, but nothing is sent until the server's
  // greeting arrives.
  socket().Accept();
  EXPECT_FALSE(timer().Enabled());
  ExpectTranscript("");
  // The greeting triggers USER with the name taken when PopConnect was called, so "alice2" is not
  // used.
  socket().Arrive("+OK\r\n");
  // A password changed mid-login raises its notification, but PASS still sends the value taken at
  // PopConnect. The CR LF in the new value never reaches this login.
  control->Password("x\r\nDELE 1");
  socket().Arrive("+OK\r\n");
  ExpectTranscript("sent \"USER alice\\r\\n\"\nchanged Password\nsent \"PASS secret\\r\\n\"\n");
}

// When the connect timer fires it raises the error, tries QUIT and closes. The QUIT is dropped
// because the socket never connected.
TEST_F(ControlTest, TimeOutClosesTheAttemptOnce) {
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->ConnectionTimeOut(1);  // not what the timer uses
  control->PopConnect();
  t.Clear();
  // The timer fires once; the second Fire finds it stopped and does nothing, and the next
  // PopConnect starts a fresh attempt.
  timer().Fire();
  ExpectTranscript("Error(\"Connection timed out\")\ndropped \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
  EXPECT_FALSE(timer().Enabled());
  timer().Fire();
  ExpectTranscript("");
  control->PopConnect();
  ExpectTranscript("connect h:110\n");
}

TEST_F(ControlTest, CloseFromTheTimeOutHandlerThenReportsNotConnected) {
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->PopConnect();
  // The handler runs while the state is still Authorizing and the timer still on. Its close does
  // the dropped QUIT and the close once. After it returns, a "Not Connected" error follows.
  site.onEvent = [&](const std::string& name, auto) {
    if (name == "Error" && PopState.ConnState == Authorizing) {
      EXPECT_TRUE(timer().Enabled());
      control->CloseConnection();
    }
  };
  t.Clear();
  timer().Fire();
  ExpectTranscript(
      "Error(\"Connection timed out\")\ndropped \"QUIT\\r\\n\"\nclose\n"
      "Error(\"Not Connected\")\n");
}

// Security 2 connects over TLS from the first byte, which shows as "connect tls". Security 1
// connects in the clear, like 0. A failure closes without attempting QUIT, unlike the time-out.
// Other socket errors are reported as "Connection failed: " plus the socket's text.
TEST_F(ControlTest, AFailedConnectIsReportedAtOnce) {
  // Said as the socket gives up, long before the 5 s time-out; then the control is closed,
  // the time-out stopped, and the next PopConnect starts afresh.
  enum class How { Refused, HostNotFound, Other, CannotStart };
  struct Case {
    const char* name;
    std::int16_t security;
    How how;
    std::string error;
  };
  const Case cases[] = {
      {"refused", 0, How::Refused, "Connection refused"},
      {"host not found", 0, How::HostNotFound, "Host not found"},
      {"another socket error", 0, How::Other, "Connection failed: Network unreachable"},
      {"refused, TLS from the first byte", 2, How::Refused, "Connection refused"},
      {"host not found, STLS", 1, How::HostNotFound, "Host not found"},
      {"the socket cannot even start", 0, How::CannotStart, "Connection failed: could not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->User("alice");
    control->Password("secret");
    control->PopServer("mail.invalid");
    control->Security(c.security);
    // With failStarts set the socket cannot start, so no connect line appears and only the error
    // and close are recorded.
    socket().failStarts = c.how == How::CannotStart;
    t.Clear();
    control->PopConnect();
    const std::string connect = c.security == 2 ? "connect tls mail.invalid:110\n"
                                                : "connect mail.invalid:110\n";
    switch (c.how) {
      case How::Refused:
        socket().FailConnect(platform::ConnectFailure::Refused, "Connection refused");
        break;
      case How::HostNotFound:
        socket().FailConnect(platform::ConnectFailure::HostNotFound, "Host not found");
        break;
      case How::Other:
        socket().FailConnect(platform::ConnectFailure::Other, "Network unreachable");
        break;
      case How::CannotStart:
        break;
    }
    ExpectTranscript((c.how == How::CannotStart ? "" : connect) + "Error(\"" + c.error +
                     "\")\nclose\n");
    EXPECT_EQ(PopState.ConnState, Closed);
    EXPECT_FALSE(timer().Enabled());
    EXPECT_FALSE(replyTimer().Enabled());
    // The connect timer is already off, so firing it raises no second error.
    timer().Fire();
    ExpectTranscript("");  // no time-out follows
    socket().failStarts = false;
    control->PopConnect();
    ExpectTranscript(connect);
    // The connection is closed so the next case starts from Closed.
    control->CloseConnection();
    t.Clear();
  }
}

TEST_F(ControlTest, ConnectFailureIsRaisedWhileStillConnecting) {
  // Raised while still Authorizing, as the time-out is: the host's close from the handler
  // ends the attempt, once.
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->PopConnect();
  // Unlike the connect time-out, a close from this handler is the only one. The failure path then
  // adds no QUIT, no close and no "Not Connected".
  site.onEvent = [&](const std::string& name, auto) {
    if (name == "Error" && PopState.ConnState == Authorizing) control->CloseConnection();
  };
  t.Clear();
  socket().FailConnect(platform::ConnectFailure::Refused, "Connection refused");
  ExpectTranscript(
      "Error(\"Connection refused\")\ndropped \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
}

// --- Waiting for replies ---

TEST_F(ControlTest, ASilentServerIsGivenUpAfterReplyTimeOut) {
  struct Case {
    const char* name;
    // Each upTo builds a fresh connection and stops at the point where the server falls silent.
    std::function<void()> upTo;  // the conversation until the server falls silent
    const char* sentLast;        // the last line the control sent before
  };
  auto connect = [this] {
    control->User("alice");
    control->Password("secret");
    control->PopServer("h");
    control->PopConnect();
    socket().Accept();
  };
  // Builds an upTo that connects, then delivers the given server arrivals. The views refer to
  // string literals, so they stay valid after the list goes away.
  auto replies = [this, connect](std::initializer_list<std::string_view> arrivals) {
    return [this, connect, list = std::vector<std::string_view>(arrivals)] {
      connect();
      for (const auto a : list) socket().Arrive(a);
    };
  };
  // Builds an upTo that logs in with three +OK replies (greeting, USER, PASS), sends the command
  // for message 1, then delivers an optional part of its reply.
  auto command = [this, connect](std::int16_t code, std::string_view partial) {
    return [this, connect, code, partial] {
      connect();
      for (const char* reply : {"+OK\r\n", "+OK\r\n", "+OK\r\n"}) socket().Arrive(reply);
      control->Command(code, 1);
      if (!partial.empty()) socket().Arrive(partial);
    };
  };
  // sentLast is null where nothing has been sent yet: the greeting is still awaited.
  const Case cases[] = {
      {"no greeting", replies({}), nullptr},
      {"greeting without its line end", replies({"+OK ready"}), nullptr},
      {"no reply to USER", replies({"+OK\r\n"}), "USER alice"},
      {"no reply to PASS", replies({"+OK\r\n", "+OK\r\n"}), "PASS secret"},
      {"no reply to STAT", command(STAT, ""), "STAT"},
      {"a listing that stops", command(LIST, "+OK\r\n1 20\r\n"), "LIST"},
      {"a message that stops", command(RETR, "+OK\r\nSubject: x\r\n\r\nbody"), "RETR 1"},
      {"no reply to DELE", command(DELE, ""), "DELE 1"},
      {"no reply to QUIT", command(QUIT, ""), "QUIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.upTo();
    // This confirms the conversation stopped where the case says, by finding the most recent
    // "sent" line in the transcript.
    if (c.sentLast) {
      ASSERT_GE(t.lines.size(), 1u);
      const std::string lastSent = [&] {
        for (auto it = t.lines.rbegin(); it != t.lines.rend(); ++it) {
          if (it->rfind("sent ", 0) == 0) return *it;
        }
        return std::string();
      }();
      EXPECT_EQ(lastSent, "sent " + Quote(std::string(c.sentLast) + "\r\n"));
    }
    t.Clear();
    // The default ReplyTimeOut is 60000. After 59999 ms nothing happens, and the next 1 ms raises
    // the error. QUIT is actually sent here, unlike before connecting, because the socket is
    // connected.
    replyTimer().Advance(59999);
    ExpectTranscript("");
    replyTimer().Advance(1);
    ExpectTranscript("Error(\"Server not responding\")\nsent \"QUIT\\r\\n\"\nclose\n");
    EXPECT_EQ(PopState.ConnState, Closed);
    EXPECT_FALSE(replyTimer().Enabled());
    EXPECT_FALSE(timer().Enabled());
    // The reply timer is off once closed, so any further time passes silently.
    replyTimer().Advance(1000000);
    ExpectTranscript("");
  }
}

TEST_F(ControlTest, EveryArrivalStartsTheWaitAgain) {
  // With a 1000 ms limit, each piece arrives after 999 ms, just inside the limit. The whole reply
  // takes 5 × 999 = 4995 ms without timing out, so each arrival must restart the wait.
  control->ReplyTimeOut(1000);
  LogIn();
  control->Command(RETR, 1);
  for (const char* piece : {"+OK\r\n", "Subject: x\r\n", "\r\n", "body\r\n"}) {
    replyTimer().Advance(999);
    socket().Arrive(piece);
  }
  replyTimer().Advance(999);
  socket().Arrive(".\r\n");
  // The closing ".\r\n" completes the message, and it is reported with its body.
  EXPECT_EQ(t.lines.back(), "MailMessageBody(\"Text/Plain\", \"body\", \"\", 1)");
  t.Clear();
  EXPECT_FALSE(replyTimer().Enabled()) << "nothing is awaited once the reply is complete";
  replyTimer().Advance(5000);
  ExpectTranscript("");
}

// A status line must be complete within ReplyTimeOut of the moment it is awaited, however its
// bytes trickle in; only a listing or a message that keeps arriving holds the wait open.
TEST_F(ControlTest, AStatusLineHasADeadlineAListingDoesNot) {
  // Each case drips one reply a byte at a time and says whether it must hit the 1000 ms deadline.
  struct Case {
    const char* name;
    std::int16_t authMethod;
    std::vector<std::string> before;  // the server's replies up to the one that drips
    std::int16_t command;             // then sent, unless -1
    std::int16_t param;
    std::string dripped;              // sent one byte every 50 ms
    bool deadline;                    // true: "Server not responding" 1000 ms after it is awaited
  };
  // This line is 57 bytes, which takes 2850 ms at 50 ms a byte, far past a 1000 ms deadline.
  const std::string slowLine = "+OK this reply comes one byte at a time, far too slowly\r\n";
  // This listing is 43 bytes, about 2150 ms at this rate. It must still succeed because each
  // arriving byte holds the wait open.
  const std::string slowListing = "+OK\r\n1 120\r\n2 200\r\n3 310\r\n4 400\r\n5 500\r\n.\r\n";
  const std::vector<std::string> login = {"+OK\r\n", "+OK\r\n", "+OK\r\n"};
  const Case cases[] = {
      {"greeting", AuthUserPass, {}, -1, 0, slowLine, true},
      {"reply to USER", AuthUserPass, {"+OK\r\n"}, -1, 0, slowLine, true},
      {"reply to PASS", AuthUserPass, {"+OK\r\n", "+OK\r\n"}, -1, 0, slowLine, true},
      {"reply to AUTH PLAIN", AuthPlain, {"+OK\r\n"}, -1, 0, slowLine, true},
      {"STAT", AuthUserPass, login, STAT, 0, "+OK 2 320 and a long tail of text\r\n", true},
      {"DELE", AuthUserPass, login, DELE, 1, slowLine, true},
      {"NOOP", AuthUserPass, login, NOOP, 0, slowLine, true},
      {"RSET", AuthUserPass, login, RSET, 0, slowLine, true},
      {"UIDL of one message", AuthUserPass, login, UIDL, 1,
       "+OK 1 a-unique-id-that-is-rather-long-0123456789\r\n", true},
      {"QUIT", AuthUserPass, login, QUIT, 0, slowLine, true},
      {"LIST", AuthUserPass, login, LIST, 0, slowListing, false},
      {"UIDL of every message", AuthUserPass, login, UIDL, 0,
       "+OK\r\n1 aaaaaaaaaaaa\r\n2 bbbbbbbbbbbb\r\n3 cccccccccccc\r\n.\r\n", false},
      {"CAPA", AuthUserPass, login, CAPA, 0, "+OK\r\nTOP\r\nUIDL\r\nPIPELINING\r\nUSER\r\n.\r\n",
       false},
      {"RETR", AuthUserPass, login, RETR, 1,
       "+OK\r\nSubject: slow\r\n\r\nthe body, slowly\r\n.\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->ReplyTimeOut(1000);
    control->User("alice");
    control->Password("secret");
    control->PopServer("h");
    // With AuthPlain, the reply after the greeting answers AUTH PLAIN rather than USER, so only
    // the greeting precedes the drip.
    control->AuthMethod(c.authMethod);
    control->PopConnect();
    socket().Accept();
    for (const auto& reply : c.before) socket().Arrive(reply);
    // A command code of -1 means the dripping reply is part of the login and no command is sent.
    if (c.command >= 0) control->Command(c.command, c.param);
    t.Clear();
    int waited = 0;
    // The loop sends one byte, then advances 50 ms, and stops as soon as any error appears or the
    // bytes run out.
    for (std::size_t i = 0; i < c.dripped.size() && t.Text().find("Error(") == std::string::npos;
         ++i) {
      socket().Arrive(c.dripped.substr(i, 1));
      replyTimer().Advance(50);
      waited += 50;
    }
    if (c.deadline) {
      // A status line fails after exactly 20 bytes: 20 × 50 = 1000 ms after it was first awaited,
      // however many bytes have arrived.
      EXPECT_EQ(waited, 1000);
      EXPECT_NE(t.Text().find("Error(\"Server not responding\")\n"), std::string::npos)
          << t.Text();
      EXPECT_EQ(PopState.ConnState, Closed);
    } else {
      // A listing or message runs to its end, so waited is its byte count times 50, which is more
      // than 1000. It ends Ready with no command pending.
      EXPECT_GT(waited, 1000);
      EXPECT_EQ(t.Text().find("Error("), std::string::npos) << t.Text();
      EXPECT_EQ(PopState.ConnState, Ready);
      EXPECT_EQ(PopState.CurCommand, CmdNone) << "the reply is complete";
    }
    // Whatever is still open is closed so the next case can connect again.
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

TEST_F(ControlTest, ReplyTimeOutZeroWaitsWithoutLimit) {
  // A ReplyTimeOut of 0 means the reply timer is never started, so any wait passes without an
  // error.
  control->ReplyTimeOut(0);
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->PopConnect();
  socket().Accept();
  t.Clear();
  replyTimer().Advance(1000000);
  EXPECT_FALSE(replyTimer().Enabled());
  socket().Arrive("+OK\r\n");
  replyTimer().Advance(1000000);
  ExpectTranscript("sent \"USER u\\r\\n\"\n");
  // With no limit, the login is still in progress after a million milliseconds.
  EXPECT_EQ(PopState.ConnState, Authorizing);
}

// A close, or a close followed by a new connect, made from the reply time-out's error handler is
// kept. The time-out path adds no second close, and the new attempt survives in Authorizing.
TEST_F(ControlTest, TheHostClosingOrConnectingFromTheTimeOutErrorIsLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(Pop3Mail*)> fromHandler;
    const char* transcript;
    std::int16_t state;
  };
  const Case cases[] = {
      {"closes", [](Pop3Mail* c) { c->CloseConnection(); },
       "Error(\"Server not responding\")\nsent \"QUIT\\r\\n\"\nclose\n", Closed},
      {"closes and connects again",
       [](Pop3Mail* c) {
         c->CloseConnection();
         c->PopConnect();
       },
       "Error(\"Server not responding\")\nsent \"QUIT\\r\\n\"\nclose\nconnect h:110\n",
       Authorizing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->User("u");
    control->Password("p");
    control->PopServer("h");
    control->PopConnect();
    socket().Accept();
    // std::exchange lets the handler act on the first error only, so errors raised by its own
    // calls do not call it again.
    bool once = true;
    site.onEvent = [&](const std::string& name, auto) {
      if (name == "Error" && std::exchange(once, false)) c.fromHandler(control);
    };
    t.Clear();
    // 60000 ms is the default ReplyTimeOut while the greeting is awaited after the socket
    // connects.
    replyTimer().Advance(60000);
    ExpectTranscript(c.transcript);
    EXPECT_EQ(PopState.ConnState, c.state);
    // The handler is removed before cleanup so the closing below cannot trigger it.
    site.onEvent = nullptr;
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

// --- Commands ---

TEST_F(ControlTest, CommandLines) {
  LogIn();
  struct Case {
    const char* name;
    std::int16_t type;
    std::int16_t param;
    const char* sent;
  };
  const Case cases[] = {
      {"STAT", STAT, 0, "sent \"STAT\\r\\n\"\n"},
      {"LIST ignores its parameter", LIST, 5, "sent \"LIST\\r\\n\"\n"},
      {"RETR", RETR, 7, "sent \"RETR 7\\r\\n\"\n"},
      {"RETR negative", RETR, -3, "sent \"RETR -3\\r\\n\"\n"},
      {"DELE", DELE, 12, "sent \"DELE 12\\r\\n\"\n"},
      {"QUIT", QUIT, 0, "sent \"QUIT\\r\\n\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ReceivedCount is seeded with 99 to show that only RETR resets it, to 0.
    PopState.ReceivedCount = 99;
    // Command returns 0, sends the line, and keeps the type in CurCommand until its reply arrives.
    // LIST drops its parameter, and RETR sends a negative number as it is.
    EXPECT_EQ(control->Command(c.type, c.param), 0);
    ExpectTranscript(c.sent);
    EXPECT_EQ(PopState.CurCommand, c.type);
    EXPECT_EQ(PopState.ConnState, Ready);
    EXPECT_EQ(PopState.ReceivedCount, c.type == RETR ? 0 : 99);
    // The held command is cleared by hand, since no reply arrives to clear it.
    PopState.CurCommand = CmdNone;
  }
}

TEST_F(ControlTest, CommandIsRefusedUnlessReadyAndIdle) {
  // Command is refused with the same error while Closed, while still logging in, and while another
  // command awaits its reply.
  control->Command(STAT);
  ExpectTranscript("Error(\"Not Connect\")\n");
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->PopConnect();
  t.Clear();
  control->Command(STAT);
  ExpectTranscript("Error(\"Not Connect\")\n");
  ServerLogin(socket());
  t.Clear();
  control->Command(RETR, 1);
  control->Command(STAT);
  ExpectTranscript("sent \"RETR 1\\r\\n\"\nError(\"Not Connect\")\n");
  // The refused STAT leaves the pending RETR in place.
  EXPECT_EQ(PopState.CurCommand, RETR);
}

TEST_F(ControlTest, UnknownCodeIsReportedWhileStillHeld) {
  LogIn();
  bool again = true;
  // The handler tries a second command while the unknown code is still held, so that attempt is
  // refused.
  site.onEvent = [&](const std::string& name, auto) {
    if (name == "Error" && PopState.CurCommand == 11 && std::exchange(again, false)) {
      control->Command(STAT);
    }
  };
  control->Command(11);
  ExpectTranscript("Error(\"Command not recognized\")\nError(\"Not Connect\")\n");
  // After the error, the unknown code no longer blocks commands.
  EXPECT_EQ(PopState.CurCommand, CmdNone);
  site.onEvent = nullptr;
  // CmdNone is also reported as unrecognized, and STAT is then accepted.
  control->Command(CmdNone);
  control->Command(STAT);
  ExpectTranscript("Error(\"Command not recognized\")\nsent \"STAT\\r\\n\"\n");
}

TEST_F(ControlTest, AcceptedCommandOnADeadSocketIsDroppedSilently) {
  LogIn();
  // With sends refused, the accepted line is recorded as dropped. No error event is raised, and
  // the command stays pending.
  socket().refuseSends = true;
  control->Command(DELE, 1);
  ExpectTranscript("dropped \"DELE 1\\r\\n\"\n");
  EXPECT_EQ(PopState.CurCommand, DELE);
}

// --- Closing ---

TEST_F(ControlTest, CloseConnectionByState) {
  // Closing a control that never connected only reports "Not Connected".
  control->CloseConnection();
  ExpectTranscript("Error(\"Not Connected\")\n");

  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->PopConnect();
  t.Clear();
  control->CloseConnection();  // while the TCP connection is still being made
  ExpectTranscript("dropped \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
  EXPECT_FALSE(timer().Enabled());

  LogIn();
  // A pending RETR and a partial reply are seeded to show that closing leaves both untouched.
  PopState.CurCommand = RETR;
  PopState.RecvBuffer = "+OK\r\npartial";
  control->CloseConnection();
  ExpectTranscript("sent \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
  EXPECT_EQ(PopState.CurCommand, RETR) << "closing leaves the command in progress";
  EXPECT_EQ(PopState.RecvBuffer, "+OK\r\npartial");
}

TEST_F(ControlTest, ServerCloseAfterTheReplyToQuitEndsTheConnectionQuietly) {
  LogIn();
  control->Command(QUIT);
  socket().Arrive("+OK Bye\r\n");
  t.Clear();
  socket().PeerClose();
  // The server closing after answering QUIT runs the close path. QUIT is tried on the dead socket
  // and dropped, and no error event is raised.
  ExpectTranscript("dropped \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
}

TEST_F(ControlTest, NewConnectionStartsCleanAfterADroppedReply) {
  LogIn();
  control->Command(RETR, 1);
  socket().Arrive("+OK 500 octets\r\nFrom: a\r\n");
  socket().PeerClose();
  socket().Arrive("late");  // arrivals while closed only accumulate (and count)
  t.Clear();
  control->PopConnect();
  // After a peer close that cut off a RETR reply, logging in again completes, and a STAT is
  // accepted and sent.
  ServerLogin(socket());
  ExpectTranscript(
      "connect 127.0.0.1:110\nsent \"USER alice\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"
      "PopMessage(\"Connected \", -1, -1)\n");
  control->Command(STAT);
  ExpectTranscript("sent \"STAT\\r\\n\"\n");
}

// --- Several controls, teardown ---

TEST_F(ControlTest, ANewControlTakesOverTheSharedState) {
  LogIn();
  FakeSocket& first = socket();
  control->Command(RETR, 1);
  // The partial reply raises ReceiveMeter with the bytes so far: "+OK\r\n" is 5 and "From: a\r\n"
  // is 9, which makes 14.
  first.Arrive("+OK\r\nFrom: a\r\n");
  RecordingSite site2(t, "2:");
  Pop3Mail* second = Pop3Mail::Create(components);
  second->SetSite(&site2);
  // InitNew on a second control resets the shared record to Closed with no command, while the
  // first control's socket is still open.
  second->InitNew();
  // The second control's socket is taken after InitNew so the test can drive its connection
  // separately.
  FakeSocket& secondSocket = socket();
  EXPECT_EQ(PopState.ConnState, Closed);
  EXPECT_EQ(PopState.CurCommand, CmdNone);
  control->Command(STAT);
  // Both controls see the shared Closed state and are refused. Events from the second site carry
  // the "2:" prefix.
  second->Command(STAT);
  ExpectTranscript(
      "sent \"RETR 1\\r\\n\"\nReceiveMeter(14)\nError(\"Not Connect\")\n2:Error(\"Not Connect\")\n");

  second->User("bob");
  second->Password("pw");
  second->PopServer("h");
  second->PopConnect();
  ServerLogin(secondSocket);
  second->Command(STAT);
  t.Clear();
  // The rest of the first control's message never reaches the record, whose reply it would
  // complete; the first control's connection is closed instead.
  first.Arrive("Subject: b\r\n\r\n+OK 7 7\r\n.\r\n");
  // Data arriving on the first control's socket now closes that socket with QUIT, and no event is
  // raised.
  ExpectTranscript("sent \"QUIT\\r\\n\"\nclose\n");
  secondSocket.Arrive("+OK 1 5\r\n");
  ExpectTranscript("2:PopMessage(\"STAT\", 1, 5)\n");

  // Its own connection gone, the first control reports nothing open and leaves the record.
  control->CloseConnection();
  first.PeerClose();
  ExpectTranscript("Error(\"Not Connected\")\nError(\"Not Connected\")\n");
  // The first control's closes do not touch the record, which stays Ready for the second control.
  EXPECT_EQ(PopState.ConnState, Ready);
  // Releasing the second control closes the connection it owns.
  second->Release();
  ExpectTranscript("sent \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
}

TEST_F(ControlTest, DestroyingAControlThatNeverConnectedLeavesTheOtherAlone) {
  FakeSocket& own = socket();
  RecordingSite site2(t, "2:");
  Pop3Mail* idle = Pop3Mail::Create(components);
  idle->SetSite(&site2);
  control->User("alice");
  control->Password("secret");
  control->PopServer("h");
  control->PopConnect();
  ServerLogin(own);
  t.Clear();
  // The idle control has empty properties, so each of its calls only raises its own error.
  // Releasing it sends nothing and leaves the first control's login working.
  idle->PopConnect();  // its properties are empty
  idle->Command(STAT);
  idle->CloseConnection();
  idle->Release();
  ExpectTranscript(
      "2:Error(\"Fill all necessary properties\")\n2:Error(\"Not Connect\")\n"
      "2:Error(\"Not Connected\")\n");
  control->Command(STAT);
  own.Arrive("+OK 2 10\r\n");
  ExpectTranscript("sent \"STAT\\r\\n\"\nPopMessage(\"STAT\", 2, 10)\n");
}

TEST_F(ControlTest, DestroyingClosesTheConnection) {
  LogIn();
  control->Release();
  // The pointer is cleared so the released control is not used again.
  control = nullptr;
  ExpectTranscript("sent \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);

  // Releasing a control that never connected sends nothing and raises nothing.
  Pop3Mail* idle = Pop3Mail::Create(components);
  idle->SetSite(&site);
  idle->Release();
  ExpectTranscript("");
}

TEST_F(ControlTest, DestroyingAClosedControlRaisesNothing) {
  // However the connection ended, ending the control is no error; an explicit
  // CloseConnection still says there is nothing to close.
  enum class End { Never, Host, Server, LoginRefused, TimedOut, Refused };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {
      {"never connected", End::Never},         {"closed by the host", End::Host},
      {"closed by the server", End::Server},   {"login refused", End::LoginRefused},
      {"connect timed out", End::TimedOut},    {"connection refused", End::Refused},
  };
  control->Release();  // each case makes its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared record is reset so each case starts Closed with no command held.
    PopState = PopStateRecord{};
    control = Pop3Mail::Create(components);
    control->SetSite(&site);
    control->InitNew();
    control->User("alice");
    control->Password("secret");
    control->PopServer("h");
    switch (c.end) {
      case End::Never:
        break;
      case End::Host:
        LogIn();
        control->CloseConnection();
        break;
      case End::Server:
        LogIn();
        socket().PeerClose();
        break;
      case End::LoginRefused:
        control->PopConnect();
        socket().Accept();
        // An -ERR greeting refusal ends the login and leaves the state Closed.
        socket().Arrive("-ERR go away\r\n");
        break;
      case End::TimedOut:
        control->PopConnect();
        timer().Fire();
        break;
      case End::Refused:
        control->PopConnect();
        socket().FailConnect(platform::ConnectFailure::Refused, "Connection refused");
        break;
    }
    // Every way of ending must leave the state Closed before the control is released.
    ASSERT_EQ(PopState.ConnState, Closed);
    t.Clear();
    control->CloseConnection();
    ExpectTranscript("Error(\"Not Connected\")\n");
    control->Release();
    control = nullptr;
    ExpectTranscript("");
  }
}

TEST_F(ControlTest, HostReleasingInsideAnEventDefersDestruction) {
  LogIn();
  // The host releases the control inside its own PopMessage event. The QUIT and close happen only
  // after the event returns, so the control outlives the handler.
  site.onEvent = [&](const std::string& name, auto) {
    if (name == "PopMessage" && control) {
      control->Release();
      control = nullptr;
    }
  };
  // A local copy is kept because the handler sets control to null mid-call.
  Pop3Mail* c = control;
  c->Command(DELE, 1);
  socket().Arrive("+OK deleted\r\n");
  // A DELE reply is passed to PopMessage as its raw line, with 0 and 0.
  ExpectTranscript(
      "sent \"DELE 1\\r\\n\"\nPopMessage(\"+OK deleted\\r\\n\", 0, 0)\n"
      "sent \"QUIT\\r\\n\"\nclose\n");
  EXPECT_EQ(PopState.CurCommand, CmdNone);
}

// --- About window ---

struct FakeAbout final : IModalWindow {
  // Counts ShowModal calls across all instances. during runs inside the modal wait, the way a host
  // handler might.
  static inline int shown = 0;
  static inline std::function<void()> during;
  void ShowModal() override {
    ++shown;
    if (during) during();
  }
};

TEST_F(ControlTest, ShowAboutMakesAFreshWindowEachTimeAndIgnoresNestedCalls) {
  // The current factory is saved and put back at the end so other tests are not affected.
  const ModalWindowFactory previous = AboutWindowFactory();
  SetAboutWindowFactory([]() -> std::unique_ptr<IModalWindow> {
    return std::make_unique<FakeAbout>();
  });
  FakeAbout::shown = 0;
  FakeAbout::during = [&] {
    // AboutWindow is set while the window is shown. The nested ShowAbout is ignored, so the count
    // stays at 2, one per outer call.
    EXPECT_NE(AboutWindow, nullptr);
    control->ShowAbout();  // from a handler during the modal wait
  };
  control->ShowAbout();
  control->ShowAbout();
  EXPECT_EQ(FakeAbout::shown, 2);
  // AboutWindow is cleared after each show, so the next call makes a new window.
  EXPECT_EQ(AboutWindow, nullptr);
  FakeAbout::during = nullptr;
  SetAboutWindowFactory(previous);
}

}  // namespace
}  // namespace mirvo::testing
