// SPDX-License-Identifier: MIT
// A POP3 conversation written as a script, one step a line, replayed against the control by
// the scenario tests (fake socket) and the loopback tests (real socket):
//
//   > PopConnect           the host calls a method: PopConnect, CloseConnection,
//   > Command 1 7            Command TYPE [PARAM]
//   S +OK ready            the server sends the text and CR LF; \r \n \t \\ \xHH escapes
//   S                      the server sends an empty line
//   S= +OK\n               the server sends exactly these bytes, no line end added
//   ! close                the server closes the connection
//   ! silence              the server says nothing while a whole ReplyTimeOut passes
//   C USER alice           expected: the control sent this line (CR LF implied)
//   D QUIT                 expected: the control's line was dropped, the socket took no more
//   # ...                  a comment
//   anything else          expected: this line of the transcript, as hosts print it
//
// Server lines that follow each other with nothing between them are one turn: the bytes the
// server sends before it waits for the control again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/automate/Literal.h"

namespace mirvo::testing {

struct ScriptStep {
  enum Kind { Host, Server, Peer, Expect };
  Kind kind;
  std::string text;  // Server: the bytes; Expect: the transcript line; else the words
};

// The bytes an escaped text stands for.
inline std::string Unescape(std::string_view text) {
  std::string quoted = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted += '\\';  // a quote needs no escape in a script
    quoted += text[i];
    if (text[i] == '\\' && i + 1 < text.size()) quoted += text[++i];
  }
  quoted += '"';
  const automate::LiteralResult r = automate::ParseLiteral(quoted);
  return r.ok ? r.value.AsString() : "<bad escape: " + std::string(text) + ">";
}

inline std::vector<ScriptStep> ParseScript(std::string_view script) {
  std::vector<ScriptStep> steps;
  auto quoteLine = [](std::string_view line) {
    return automate::FormatValue(platform::Variant::String(Unescape(line) + "\r\n"));
  };
  while (!script.empty()) {
    const std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("> ")) {
      steps.push_back({ScriptStep::Host, std::string(line.substr(2))});
    } else if (line.starts_with("S= ")) {
      steps.push_back({ScriptStep::Server, Unescape(line.substr(3))});
    } else if (line == "S" || line.starts_with("S ")) {
      steps.push_back({ScriptStep::Server, Unescape(line.substr(line.size() > 1 ? 2 : 1)) + "\r\n"});
    } else if (line.starts_with("! ")) {
      steps.push_back({ScriptStep::Peer, std::string(line.substr(2))});
    } else if (line.starts_with("C ")) {
      steps.push_back({ScriptStep::Expect, "sent " + quoteLine(line.substr(2))});
    } else if (line.starts_with("D ")) {
      steps.push_back({ScriptStep::Expect, "dropped " + quoteLine(line.substr(2))});
    } else {
      steps.push_back({ScriptStep::Expect, std::string(line)});
    }
  }
  return steps;
}

// The transcript a script expects, a line each.
inline std::string ExpectedTranscript(const std::vector<ScriptStep>& steps) {
  std::string out;
  for (const ScriptStep& s : steps) {
    if (s.kind == ScriptStep::Expect) out += s.text + "\n";
  }
  return out;
}

// Every byte the server sends, in order.
inline std::string ServerBytes(const std::vector<ScriptStep>& steps) {
  std::string out;
  for (const ScriptStep& s : steps) {
    if (s.kind == ScriptStep::Server) out += s.text;
  }
  return out;
}

// Pieces of the conversations the scenario tests replay.
namespace scripts {

inline const std::string kConnect = "> PopConnect\nconnect h:110\n";
inline const std::string kGreeting = "S +OK POP3 ready\nC USER alice\n";
inline const std::string kUserOk = "S +OK\nC PASS secret\n";
inline const std::string kPassOk = "S +OK logged in\nPopMessage(\"Connected \", -1, -1)\n";
inline const std::string kLogin = kConnect + kGreeting + kUserOk + kPassOk;
inline const std::string kStat = "> Command 0\nC STAT\nS +OK 2 320\nPopMessage(\"STAT\", 2, 320)\n";
inline const std::string kClosed = "C QUIT\nclose\n";

inline const std::string kList = R"(> Command 2
C LIST
S +OK 2 messages (320 octets)
S 1 120
S 2 200
S .
PopMessage("LIST", 1, 120)
PopMessage("LIST", 2, 200)
)";

inline const std::string kRetrMultipart = R"(> Command 1 1
C RETR 1
S +OK 260 octets
S From: Alpha
S Subject: Files
S Content-Type: multipart/mixed; boundary="XY"
S
S --XY
S Content-Type: text/plain
S
S ..Hello
S --XY
S Content-Type: text/plain; name=a.txt
S Content-Disposition: attachment; Filename=a.txt
S
S abc
S --XY--
S .
MailMessageHeader("Alpha", "", "", "", "Files")
MailMessageBody("Content-Type: text/plain\r\n", ".Hello\r\n", "", 1)
MailMessageBody("Content-Type: text/plain; name=a.txt\r\n", "abc\r\n", "Content-Disposition: attachment; Filename=a.txt\r\n", 2)
)";

// UIDL of every message and of one, CAPA, NOOP, RSET, and last TOP of a multipart message
// with no body lines.
inline const std::string kExtensions = R"(> Command 5
C UIDL
S +OK
S 1 whqtswO00WBw418f9t5JxYwZ
S 2 QhdPYR:00WBw1Ph7x7
S .
MessageUid(1, "whqtswO00WBw418f9t5JxYwZ")
MessageUid(2, "QhdPYR:00WBw1Ph7x7")
> Command 5 2
C UIDL 2
S +OK 2 QhdPYR:00WBw1Ph7x7
MessageUid(2, "QhdPYR:00WBw1Ph7x7")
> Command 9
C CAPA
S +OK
S TOP
S ..X
S .
PopMessage("TOP\r\n", 0, 0)
PopMessage(".X\r\n", 0, 0)
> Command 7
C NOOP
S +OK
PopMessage("+OK\r\n", 0, 0)
> Command 8
C RSET
S +OK
PopMessage("+OK\r\n", 0, 0)
> Command 6 1
C TOP 1 0
S +OK
S From: Alpha
S Subject: Files
S Content-Type: multipart/mixed; boundary="XY"
S
S .
MailMessageHeader("Alpha", "", "", "", "Files")
)";

}  // namespace scripts

}  // namespace mirvo::testing
