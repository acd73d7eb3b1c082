// SPDX-License-Identifier: MIT
// Reading the server: every arrival is appended to RecvBuffer and scanned once, line by
// line, from where the previous arrival stopped; a complete reply is taken out of the buffer
// and turned into events.
//
// How each failure reaches the host:
//
// | failure                                        | reported as                         | closes |
// |------------------------------------------------|-------------------------------------|--------|
// | login reply (greeting, STLS, UTF8, USER, PASS,  | Error, the line with CR LF          | yes    |
// |   APOP, AUTH) not "+OK"; a SASL challenge the  |                                     |        |
// |   mechanism cannot answer                      |                                     |        |
// | CAPA before the login refused                  | nothing: the login goes on          | no     |
// | APOP asked, the greeting has no timestamp      | Error "Server does not offer APOP"  | yes    |
// | automatic login, nothing safe on offer         | Error "No secure login offered"     | yes    |
// | SCRAM: server signature wrong or missing       | Error "Server failed to prove its   | yes    |
// |                                                |   identity"                         |        |
// | TLS handshake failed                           | Error "TLS failed: ..."             | yes    |
// | server certificate refused                     | Error "Certificate not trusted: ..."| yes    |
// | the connection through the proxy not made      | Error "Proxy failed: ..."           | yes    |
// | no reply within ReplyTimeOut                   | Error "Server not responding"       | yes    |
// | connect refused, name unknown, socket error    | Error "Connection refused", "Host   | yes    |
// |                                                |   not found", "Connection failed:"  |        |
// | connection lost while logging in or logged in, | Error "Connection closed by server" | yes    |
// |   but after the reply to QUIT                  |                                     |        |
// | status or listing line over 64 KiB             | Error "Reply too long"              | yes    |
// | listing or message reply over 1 GiB            | Error "Reply too long"              | yes    |
// | no memory for a reply                          | Error "Out of memory"               | yes    |
// | status line not "+OK", but for DELE, QUIT      | Error, the line with CR LF          | no     |
// | STAT line or listing line without numbers      | Error, the line with CR LF          | no     |
// | unique-id line without number and one id, or   | Error, the line with CR LF          | no     |
// |   UIDL n answered for another message          |                                     |        |
// | reply to DELE or QUIT, "+OK" or "-ERR"         | PopMessage, the line, 0, 0          | no     |
// | a line the socket refuses to send              | dropped silently by SendLine        | no     |
// | text while no reply is awaited, or after one   | dropped silently                    | no     |
//
// Events that report a command's result are raised while the command is still in progress;
// the buffer is emptied and CurCommand set back to CmdNone only after the last of them, so a
// Command from a handler is refused. The login is reported after ConnState is Ready and the
// buffer empty, so a Command from that handler is accepted.
#include <algorithm>
#include <climits>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "control/Listing.h"
#include "control/Message.h"
#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/Scanning.h"
#include "control/TypeLibrary.h"
#include "control/decoding/Decoder.h"
#include "control/sasl/Mechanisms.h"
#include "platform/LargePages.h"

namespace mirvo {

using platform::Variant;

namespace {

constexpr std::string_view Ok = "+OK";
constexpr std::string_view Terminator = ".\r\n";

// The longest status line (of the login and of every command) and listing line, its CR LF
// aside. Message lines have no limit of their own.
constexpr std::size_t MaxLine = 64 * 1024;
// The longest listing or message reply, every byte counted as it arrived.
constexpr std::size_t MaxReply = std::size_t{1} << 30;

// Whether `line`, or with none the incomplete line after the last complete one, is longer
// than a status or listing line may be.
bool TooLong(const std::optional<std::string_view>& line) {
  if (line) return line->size() - 2 > MaxLine;
  // One byte more may be the CR of a line end still to come.
  return PopState.RecvBuffer.size() - Progress.scanner.LineStart() > MaxLine + 1;
}

std::int32_t AddCapped(std::int32_t count, std::int32_t bytes) {
  const long long sum = static_cast<long long>(count) + (bytes > 0 ? bytes : 0);
  return sum > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum);
}

// RETR and TOP bring a message, and ReceiveMeter counts its bytes.
bool Retrieving(std::int16_t command) { return command == RETR || command == TOP; }

}  // namespace

void Pop3Mail::Winsock1_DataArrival(std::int32_t bytesTotal) {
  // Another control's connection is tracked now: nothing of this one may reach the record.
  if (!OwnsRecord()) return DropOwnConnection();
  try {
    TakeArrival(bytesTotal);
  } catch (const std::bad_alloc&) {
    if (ReplyAwaited()) {
      AbandonReply(texts::OutOfMemory);
    } else {
      EmptyRecvBuffer();
    }
  }
}

void Pop3Mail::TakeArrival(std::int32_t bytesTotal) {
  Winsock1->GetData(PopState.RecvBuffer);
  // A listing or message that is still arriving is not silent; a status line has to be
  // complete within the time-out however it trickles in.
  if (ReplyAwaited() && MultiLineAwaited()) StartReplyWait();
  // A batch counts each message's bytes itself, as it takes the messages apart (BatchSteps).
  if (Retrieving(PopState.CurCommand) && !Retrieval.batch) {
    // The handler gets the running count itself: a value it stores there is where the next
    // arrival continues from.
    PopState.ReceivedCount = AddCapped(PopState.ReceivedCount, bytesTotal);
    Variant args[] = {Variant::RefLong(&PopState.ReceivedCount)};
    Raise(eventid::ReceiveMeter, args);
  }
  switch (PopState.ConnState) {
    case Authorizing:
      LoginSteps();
      break;
    case Ready:
      CommandSteps();
      break;
    default:
      EmptyRecvBuffer();  // closed: nothing is awaited
      break;
  }
}

void Pop3Mail::LoginSteps() {
  // While TLS is negotiated nothing is a reply; the socket announces nothing then anyway.
  if (PopState.LoginStep == LoginHandshake) return EmptyRecvBuffer();
  if (PopState.LoginStep == LoginCapa || PopState.LoginStep == LoginCapaList) {
    return LoginCapaSteps();
  }
  // One reply is awaited at a time, and the next line goes out only after its "+OK", so the
  // password never reaches a server that has not greeted and accepted the user, and with
  // Security nothing of the login leaves before TLS is up.
  const auto line = Progress.scanner.Next(PopState.RecvBuffer);
  if (TooLong(line)) return AbandonReply(texts::TooLong);
  if (!line) return;
  NoteStatusLine(*line);
  const bool awaitingSasl = PopState.LoginStep == LoginAuthStart || PopState.LoginStep == LoginAuth;
  if (awaitingSasl && StartsWith(*line, "+") && !StartsWith(*line, Ok)) {
    const std::string challenge(*line);
    EmptyRecvBuffer();
    return ContinueAuth(challenge);
  }
  if (!StartsWith(*line, Ok)) return RefuseLogin(*line);
  if (PopState.LoginStep == LoginGreeting) {
    login_.apopTimestamp = sasl::ApopTimestamp(*line);
    // Refused before anything else goes out, STLS included.
    if (connection_.authMethod == AuthApop && login_.apopTimestamp.empty()) {
      return RefuseLogin(texts::NoApop);
    }
  }
  // Nothing the server sent after this reply was an answer to what goes out next; after
  // STLS's "+OK" it may be text slipped in before TLS, which must never count as a reply.
  EmptyRecvBuffer();
  switch (PopState.LoginStep) {
    case LoginGreeting:
      if (connection_.security == SecurityStls) {
        PopState.LoginStep = LoginStls;
        SendLine("STLS");
        StartReplyWait();
        return;
      }
      return BeginLogin();
    case LoginStls:
      return StartTls();
    case LoginUtf8:
      return SendCredentials();
    case LoginUser:
      PopState.LoginStep = LoginPass;
      SendLogin("PASS", connection_.password);
      return;
    default:
      // SCRAM's "+OK" counts only once the server has shown it knows the password.
      if (login_.exchange && !login_.exchange->ServerProven()) {
        return RefuseLogin(texts::ServerNotProven);
      }
      EndReplyWait();
      PopState.ConnState = Ready;
      RaisePopMessage(texts::LoggedIn, -1, -1);
      return;
  }
}

void Pop3Mail::LoginCapaSteps() {
  const std::string& buffer = PopState.RecvBuffer;
  while (true) {
    const auto line = Progress.scanner.Next(buffer);
    if (TooLong(line)) return AbandonReply(texts::TooLong);
    if (!line) return;
    if (PopState.LoginStep == LoginCapa) {
      NoteStatusLine(*line);
      // A server without CAPA announces nothing; the login goes on with what it knows.
      if (!StartsWith(*line, Ok)) break;
      login_.capabilities.answered = true;
      PopState.LoginStep = LoginCapaList;
      // The listing follows in the buffer, which is emptied only once it is complete.
      Progress.bodyStart = Progress.scanner.LineStart();
      StartReplyWait();
    } else if (*line == Terminator) {
      const auto end = static_cast<std::size_t>(line->data() - buffer.data());
      TraceListing(std::string_view(buffer).substr(Progress.bodyStart, end - Progress.bodyStart));
      break;
    } else {
      login_.capabilities.AddLine(*line);
    }
  }
  EmptyRecvBuffer();
  CapabilitiesKnown();
}

void Pop3Mail::RefuseLogin(std::string_view line) {
  RaiseError(line);
  EmptyRecvBuffer();
  CloseConnection();
}

std::optional<std::string_view> Pop3Mail::StatusLine() {
  const auto line = Progress.scanner.Next(PopState.RecvBuffer);
  if (TooLong(line)) {
    AbandonReply(texts::TooLong);
    return std::nullopt;
  }
  if (line) {
    EndReplyWait();
    NoteStatusLine(*line);
  }
  return line;
}

void Pop3Mail::CommandSteps() {
  // A fetch runs several commands one after the other (Fetch.cpp).
  if (Retrieval.command == FetchNew && PopState.CurCommand != CmdNone) return FetchSteps();
  const std::int16_t command = PopState.CurCommand;
  switch (command) {
    case STAT: {
      const auto line = StatusLine();
      if (!line) return;
      if (!StartsWith(*line, Ok)) return FailCommand(std::string(*line));
      ParseResponse(STAT, std::string(*line));
      CompleteCommand(OutcomeOk);
      return;
    }
    case DELE:
    case QUIT:
    case NOOP:
    case RSET: {
      const auto line = StatusLine();
      if (!line) return;
      if (command == QUIT) quitAnswered_ = true;
      if ((command == NOOP || command == RSET) && !StartsWith(*line, Ok)) {
        return FailCommand(std::string(*line));
      }
      const std::int16_t outcome = StartsWith(*line, Ok) ? OutcomeOk : OutcomeErr;
      RaisePopMessage(*line, 0, 0);
      PopState.CurCommand = CmdNone;
      EmptyRecvBuffer();
      CompleteCommand(outcome);
      return;
    }
    case UIDL: {
      if (!Progress.singleLine) break;  // UIDL of every message: a listing, below
      const auto line = StatusLine();
      if (!line) return;
      if (!StartsWith(*line, Ok)) return FailCommand(std::string(*line));
      ParseResponse(UIDL, std::string(*line));
      CompleteCommand(OutcomeOk);
      return;
    }
    case RETR:
      if (Retrieval.batch) return BatchSteps();
      break;
    case LIST:
    case TOP:
    case CAPA:
      break;
    default:
      // Nothing is awaited: text nobody asked for is never taken for the next reply.
      EmptyRecvBuffer();
      return;
  }

  TakenReply reply;
  switch (ScanMultiLine(command, reply)) {
    case Reply::Incomplete:
      return ReportTransfer();
    case Reply::TooLong:
      return AbandonReply(texts::TooLong);
    case Reply::Refused:
      return FailCommand(std::move(reply.text));
    case Reply::Complete:
      EndReplyWait();
      if (!Retrieving(command)) {
        TraceListing(reply.body);
      } else if (!FinishTransfer(reply)) {
        return;  // the host ended the session from its handler
      }
      ParseResponse(command, reply.body, &reply);
      if (Retrieving(command)) PopState.ReceivedCount = 0;
      CompleteCommand(OutcomeOk);
      return;
  }
}

namespace {

// The size a "+OK" status line announces ("+OK 2048 octets"), or 0. At most `cap`.
std::size_t AnnouncedSize(std::string_view status, std::size_t cap) {
  std::size_t i = Ok.size();
  while (i < status.size() && status[i] == ' ') ++i;
  std::size_t n = 0;
  for (; i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::size_t>(status[i] - '0');
    if (n > cap) return cap;
  }
  return n;
}

// The most a reply's announced size makes the buffer reserve ahead.
constexpr std::size_t MaxReserve = std::size_t{512} << 20;

// From this announced size on, a message's lines that begin with "--" are noted as it arrives.
constexpr std::size_t NoteDashLinesFrom = std::size_t{1} << 20;

// How much more of a large message must arrive before it is searched for "--" again.
constexpr std::size_t DashStep = 4096;

// Notes the lines that begin with "--" in the part of `text` (what is unhandled of the
// buffer, up to the reply's end where that is known) not searched yet.
void NoteDashLines(std::string_view text) {
  const std::string_view body = text.substr(Progress.bodyStart);
  NotedLines& noted = Progress.dashLines;
  for (std::size_t at = Progress.dashSearched - Progress.bodyStart;; ++at) {
    at = FindDashLine(body, at);
    if (at == std::string_view::npos) break;
    noted.Add(at);
    if (noted.more) return;
  }
  // A "-" at the very end is looked at again once the next byte is there.
  Progress.dashSearched = text.size() - (body.ends_with('-') ? 1 : 0);
}

// The copy in `copies` (rising by start) that starts at `start`, looked for from `next` on,
// which it advances: parts come in order, so each copy is passed over once.
EarlyCopy* CopyStartingAt(std::span<EarlyCopy> copies, std::size_t& next, std::size_t start) {
  while (next < copies.size() && copies[next].start < start) ++next;
  return next < copies.size() && copies[next].start == start ? &copies[next] : nullptr;
}

// The copies of the parts of the message that `body` begins, as far as it goes.
std::vector<EarlyCopy> CopiesSoFar(std::string_view body) {
  const ParsedMessage sofar = ParseMessage(body, Progress.dashLines);
  if (!sofar.IsMultipart) return {};
  std::vector<EarlyCopy> copies;
  std::size_t reserved = 0;
  for (const EarlyCopy& copy : Progress.early) reserved += copy.text.capacity();
  std::size_t next = 0;
  for (const MessagePart& part : sofar.Parts) {
    const auto start = static_cast<std::size_t>(part.Message.data() - body.data());
    if (part.Message.empty()) continue;
    EarlyCopy* const earlier = CopyStartingAt(Progress.early, next, start);
    EarlyCopy& kept = copies.emplace_back();
    if (earlier) {
      kept = std::move(*earlier);
    } else {
      // The part still arriving may run to the end of the message: room for that is made at
      // once, so that it is never moved while it grows. Where reserved memory costs only
      // addresses until it is written, always; elsewhere unless the copies would then hold
      // more than twice the announced size.
      kept.start = kept.copied = start;
      std::size_t room = part.Message.size();
      const std::size_t left = Progress.announced - std::min(start, Progress.announced);
      if (&part == &sofar.Parts.back() &&
          (platform::kCommittedWhenTouched || reserved + left <= 2 * Progress.announced))
        room = std::max(room, left);
      kept.text.reserve(room);
      platform::PreferLargePages(kept.text.data(), kept.text.capacity());
      reserved += room;
    }
    kept.Extend(body, start + part.Message.size(), Progress.stuffing);
  }
  return copies;
}

// How much more of a large message must arrive before its parts are looked for again.
constexpr std::size_t EarlyCopyStep = std::size_t{256} << 10;

// Copies the parts of a large multipart message as far as they have arrived in `text` (what
// is unhandled of the buffer), while those bytes are still in the cache, so that they need
// no copying once the message is complete. The parts are found by parsing what has arrived;
// the parse of the whole message decides, and a copy that does not start where one of its
// parts does is not used.
void CopyPartsEarly(std::string_view text) {
  // As far as every "." and "--" line is noted.
  const std::size_t upTo = std::min(Progress.searched, Progress.dashSearched);
  if (upTo < Progress.bodyStart + Progress.earlyUpTo + EarlyCopyStep) return;
  const std::string_view body = text.substr(Progress.bodyStart, upTo - Progress.bodyStart);
  Progress.earlyUpTo = body.size();
  try {
    Progress.early = CopiesSoFar(body);
  } catch (const std::bad_alloc&) {
    // Copying early only saves time. Without the memory for it, the message is handled as a
    // small one is: nothing noted, parts copied once it is complete.
    std::vector<EarlyCopy>().swap(Progress.early);
    Progress.dashLines = NotNoted;
  }
}

}  // namespace

Pop3Mail::Reply Pop3Mail::ScanMultiLine(std::int16_t command, TakenReply& out) {
  // "+OK" status, then lines up to the one that is exactly ".". Positions are counted from the
  // first byte not yet handled, which stays put while this reply is scanned.
  auto unhandled = [] { return std::string_view(PopState.RecvBuffer).substr(Retrieval.consumed); };
  if (Progress.bodyStart == 0) {
    const auto line = Progress.scanner.Next(unhandled());
    // (TooLong's own test of an incomplete line counts from the buffer's start.)
    if (line ? TooLong(line) : unhandled().size() > MaxLine + 1) return Reply::TooLong;
    if (!line) return Reply::Incomplete;
    NoteStatusLine(*line);
    if (!StartsWith(*line, Ok)) {
      out.text = *line;
      out.size = Progress.scanner.LineStart();
      Retrieval.consumed += out.size;
      Progress = ReplyProgress{};
      return Reply::Refused;
    }
    Progress.bodyStart = Progress.scanner.LineStart();
    Progress.searched = Progress.bodyStart;
    if (Retrieving(command)) {
      // What TOP brings is not the whole message LIST gave the size of.
      static const ListedSizes NoneListed;
      transfer_.Start(MessageAwaited(), *line, command == RETR ? listed_ : NoneListed);
    }
    // Room for the whole reply at once: the buffer is not moved again while it arrives.
    const std::size_t announced = AnnouncedSize(*line, MaxReserve);
    const std::size_t want = Retrieval.consumed + Progress.bodyStart + announced / 32 * 33 + 64;
    // A small message is still in the cache when its parts are looked for, so only a large
    // one has its possible part delimiters noted while it arrives.
    Progress.dashLines.more = !Retrieving(command) || announced < NoteDashLinesFrom;
    Progress.dashSearched = Progress.bodyStart;
    Progress.announced = announced;
    if (want > PopState.RecvBuffer.capacity()) {
      PopState.RecvBuffer.reserve(want);
      // Not touched yet beyond what it holds: the reply is written into it as it arrives.
      platform::PreferLargePages(PopState.RecvBuffer.data() + PopState.RecvBuffer.size(),
                                 PopState.RecvBuffer.capacity() - PopState.RecvBuffer.size());
    }
  }

  std::size_t end = 0;  // after the terminating line, once found
  if (Retrieving(command)) {
    // Only lines that begin with "." matter in a message, so the search jumps from one "."
    // to the next; a base64 attachment has none.
    const std::string_view text = unhandled();
    for (std::size_t at = Progress.searched;; ++at) {
      at = text.find('.', at);
      if (at == std::string_view::npos) {
        Progress.searched = text.size();
        break;
      }
      if (text[at - 1] != '\n' || text[at - 2] != '\r') continue;  // not at a line start
      if (text.size() - at < Terminator.size()) {
        Progress.searched = at;  // which line it is shows with the next arrival
        break;
      }
      if (text.substr(at, Terminator.size()) == Terminator) {
        end = at + Terminator.size();
        break;
      }
      Progress.stuffing.Add(at - Progress.bodyStart);
    }
    // Looked for a few KiB at a time: a message may arrive in pieces of a byte.
    if (!Progress.dashLines.more && (end != 0 || text.size() - Progress.dashSearched >= DashStep)) {
      NoteDashLines(end == 0 ? text : text.substr(0, end));
      if (end == 0 && !Progress.dashLines.more && !Progress.stuffing.more) CopyPartsEarly(text);
    }
  } else {
    while (const auto line = Progress.scanner.Next(unhandled())) {
      if (*line == Terminator) {
        end = Progress.scanner.LineStart();
        break;
      }
      if (TooLong(line)) return Reply::TooLong;
      if (line->front() == '.') {
        Progress.stuffing.Add(static_cast<std::size_t>(line->data() - unhandled().data()) -
                              Progress.bodyStart);
      }
    }
  }
  const std::size_t pending = unhandled().size();
  if (end == 0) {
    // Listing lines are bounded; the lines of a message are not. (TooLong's test of the
    // incomplete line, counted from the first byte not yet handled.)
    const bool tooLong = !Retrieving(command) && pending - Progress.scanner.LineStart() > MaxLine + 1;
    return tooLong || pending > MaxReply ? Reply::TooLong : Reply::Incomplete;
  }
  if (end > MaxReply) return Reply::TooLong;

  out.size = end;
  const std::size_t base = Retrieval.consumed;
  const std::size_t bodyStart = base + Progress.bodyStart;
  const std::size_t bodyEnd = base + end - Terminator.size();
  out.stuffing = std::move(Progress.stuffing);
  out.dashLines = std::move(Progress.dashLines);
  out.early = std::move(Progress.early);
  Progress = ReplyProgress{};
  // Take the reply out of the buffer so nothing a handler does can move it under the parse.
  // A reply that is most of the buffer is moved out whole, else copied.
  std::string& buffer = PopState.RecvBuffer;
  std::size_t from = 0;
  std::size_t to = bodyEnd - bodyStart;
  if (base == 0 && end * 2 >= buffer.size()) {
    out.text.swap(buffer);
    buffer.assign(out.text, end);
    from = bodyStart;
    to = bodyEnd;
    Retrieval.consumed = 0;
  } else {
    out.text.assign(buffer, bodyStart, bodyEnd - bodyStart);
    Retrieval.consumed = base + end;
  }
  // A message is unstuffed as its parts are copied out for the events; a listing here.
  if (!Retrieving(command) && out.stuffing.Any()) {
    to = from + DotUnstuffInPlace(out.text.data() + from, to - from, 0, out.stuffing);
    out.stuffing = {};
  }
  out.body = std::string_view(out.text).substr(from, to - from);
  return Reply::Complete;
}

void Pop3Mail::FailCommand(std::string line) {
  EndReplyWait();
  RaiseError(line);
  EmptyRecvBuffer();
  PopState.CurCommand = CmdNone;
  CompleteCommand(OutcomeErr);
}

void Pop3Mail::ParseResponse(std::int16_t command, std::string_view text, TakenReply* reply) {
  switch (command) {
    case STAT:
      if (const auto stat = ParseStatLine(text)) {
        RaisePopMessage("STAT", stat->count, stat->size);
      } else {
        RaiseError(text);
      }
      break;
    case LIST:
      RaiseListing(text);
      break;
    case RETR:
    case TOP:
      RaiseMessage(text, reply);
      break;
    case UIDL:
      // UIDL of one message is answered on its status line alone, else by a listing.
      // The unique-id of another message than the one asked for is no answer.
      if (!Progress.singleLine) {
        RaiseUidListing(text);
      } else if (const auto entry = ParseUidStatusLine(text);
                 entry && entry->number == Progress.uidOf) {
        RaiseMessageUid(entry->number, entry->uid);
      } else {
        RaiseError(text);
      }
      break;
    case CAPA:
      RaiseCapabilities(text);
      break;
    default:
      return;
  }
  EmptyRecvBuffer();
  PopState.CurCommand = CmdNone;
}

void Pop3Mail::RaiseListing(std::string_view reply) {
  LineScanner lines;
  while (const auto line = lines.Next(reply)) {
    if (const auto entry = ParseListLine(*line)) {
      listed_[entry->number] = entry->size;
      RaisePopMessage("LIST", entry->number, entry->size);
    } else {
      RaiseError(*line);
    }
  }
}

void Pop3Mail::RaiseUidListing(std::string_view reply) {
  LineScanner lines;
  while (const auto line = lines.Next(reply)) {
    if (const auto entry = ParseUidLine(*line)) {
      RaiseMessageUid(entry->number, entry->uid);
    } else {
      RaiseError(*line);
    }
  }
}

void Pop3Mail::RaiseCapabilities(std::string_view reply) {
  LineScanner lines;
  // An empty line names no capability.
  while (const auto line = lines.Next(reply))
    if (*line != "\r\n") RaisePopMessage(*line, 0, 0);
}

void Pop3Mail::RaiseMessage(std::string_view body, TakenReply* reply) {
  static const Stuffing NoDots;
  const Stuffing& stuffing = reply ? reply->stuffing : NoDots;
  std::string* const owner = reply ? &reply->text : nullptr;
  // The decoded events follow the message's own. A message without extra dots is decoded
  // first, while the reply is still whole (its last part may take over its memory below); one
  // with extra dots is decoded last, from the reply unstuffed in place, which no copy of the
  // whole message then costs. What is decoded, and where to, is settled now either way.
  std::optional<decoding::DecodedMessage> decoded;
  const std::int64_t number = Retrieval.number;  // a handler below may reset the record
  const bool decode = decodeMessages_;
  const bool decodeLast = decode && owner && stuffing.Any();
  const decoding::DecodeOptions options{.AttachmentFolder = attachmentFolder_};
  if (decode && !decodeLast) {
    decoded = stuffing.Any() ? decoding::Decode(DotUnstuff(body, 0, stuffing), options)
                             : decoding::Decode(body, options);
  }
  const ParsedMessage message = ParseMessage(body, reply ? reply->dashLines : NotNoted);
  {
    // Handlers get copies: what they write changes nothing here.
    std::string From = message.Header.From;
    std::string Sender = message.Header.Sender;
    std::string Dest = message.Header.Dest;
    std::string MailDate = message.Header.MailDate;
    std::string Subject = message.Header.Subject;
    Variant args[] = {Variant::RefString(&From), Variant::RefString(&Sender),
                      Variant::RefString(&Dest), Variant::RefString(&MailDate),
                      Variant::RefString(&Subject)};
    Raise(eventid::MailMessageHeader, args);
  }
  // Copies made while the message arrived; cutting one back needs every dot noted.
  const std::span<EarlyCopy> copies =
      reply && !stuffing.more ? std::span<EarlyCopy>(reply->early) : std::span<EarlyCopy>();
  std::size_t nextCopy = 0;
  std::int16_t counter = 0;
  for (const MessagePart& part : message.Parts) {
    std::string Content = part.Content;
    const auto offset = static_cast<std::size_t>(part.Message.data() - body.data());
    std::string Message;
    if (EarlyCopy* const early = CopyStartingAt(copies, nextCopy, offset)) {
      // Copied while it arrived: only what came after that is copied now.
      Message = early->Take(body, offset + part.Message.size(), stuffing);
    } else if (owner && !decodeLast && &part == &message.Parts.back() &&
               part.Message.size() * 2 >= owner->size()) {
      // Nothing needs the reply after its last part: a part that is most of it (a plain
      // message's whole body) takes over the reply's memory rather than being copied out.
      // One pass moves the part to the front and drops its extra dots.
      const auto start = static_cast<std::size_t>(part.Message.data() - owner->data());
      Message = std::move(*owner);
      const std::string_view text = std::string_view(Message).substr(start, part.Message.size());
      Message.resize(DotUnstuffDown(Message.data(), text, offset, stuffing));
    } else if (stuffing.Any()) {
      // Lines of a message that began with "." are unstuffed here, in the one copy made.
      Message = DotUnstuff(part.Message, offset, stuffing);
    } else {
      Message = std::string(part.Message);
    }
    std::string FileName = part.FileName;
    std::int16_t MailCounter = ++counter;
    Variant args[] = {Variant::RefString(&Content), Variant::RefString(&Message),
                      Variant::RefString(&FileName), Variant::RefInteger(&MailCounter)};
    Raise(eventid::MailMessageBody, args);
  }
  if (decodeLast) {
    char* const start = owner->data() + (body.data() - owner->data());
    const std::size_t size = DotUnstuffInPlace(start, body.size(), 0, stuffing);
    decoded = decoding::Decode(std::string_view(start, size), options);
  }
  if (decoded) RaiseDecoded(*decoded, number);
}

}  // namespace mirvo
