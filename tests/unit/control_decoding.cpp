// SPDX-License-Identifier: MIT
// Decoded messages (DecodeMessages, AttachmentFolder): the messages of tests/data/decode give
// the decoded events of their .expected files after their own events, however the reply
// arrives; attachments are saved only as files created new inside the folder; every retrieval
// path raises the decoded events; a folder that cannot take a file is reported once.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "control/decoding/Decoder.h"
#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

namespace fs = std::filesystem;
using platform::Variant;

// A missing file fails the expectation and yields an empty string instead of stopping the test, so
// the failing name is reported and the loop goes on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// getline drops each '\n', so "a\nb\n" gives {"a", "b"} with no empty last line; a '\r' before the
// '\n' would stay in the line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message as a server sends it: CR LF line ends, ending in one.
std::string WireText(std::string_view file) {
  // Adds CR only before an LF that lacks one, so "a\nb" becomes "a\r\nb\r\n" while "a\r\n" stays
  // as it is; an LF at index 0 gets its CR too.
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) out += '\r';
    out += file[i];
  }
  // The RETR reply's final "." line must start a line, so the text always ends in CR LF; an empty
  // file gives "\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// Builds a whole RETR reply: a status with the octet count of the unstuffed text, the text with a
// '.' doubled at the start of every line, then the "." terminator. lineStart begins true so the
// first line is stuffed too: ".a\r\n" gives "+OK 4 octets\r\n..a\r\n.\r\n".
std::string RetrReply(const std::string& text) {
  std::string out = "+OK " + std::to_string(text.size()) + " octets\r\n";
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

// A folder of its own under the temporary directory, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the folder with owner-only rights; on failure
  // path stays empty.
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "mirvo-decode-XXXXXX").string();
    path = mkdtemp(templ.data()) ? templ : "";
  }
  ~TempFolder() {
    // Errors go into an ignored error_code so the destructor never throws.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  // Sorted so it compares with sorted name lists; the iterator takes no error_code here, so an
  // unreadable folder throws.
  [[nodiscard]] std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string path;
};

// What one AttachmentFound event reported: its size argument and the path the file was saved at.
struct Saved {
  std::int32_t size;
  std::string path;
};

class DecodingTest : public ControlTest {
 protected:
  // Records only attachments reported with a path; an empty argument 5 means no file was saved, as
  // when the folder cannot take one.
  void SetUp() override {
    ControlTest::SetUp();
    site.onEvent = [this](const std::string& name, std::span<Variant> args) {
      if (name == "AttachmentFound" && !args[5].AsString().empty())
        saved.push_back({args[4].AsLong(), args[5].AsString()});
    };
  }
  // The transcript without ReceiveMeter lines, each folder path written "$FOLDER".
  std::vector<std::string> Events(const std::string& folder) {
    // The empty-folder test comes first because find of an empty string always matches at 0 and
    // the loop would never end; each match is replaced, so a path named twice in one line becomes
    // $FOLDER twice. The transcript is cleared after, so the next call sees only new lines.
    std::vector<std::string> out;
    for (std::string line : t.lines) {
      if (line.starts_with("ReceiveMeter(")) continue;
      for (std::size_t at; !folder.empty() && (at = line.find(folder)) != std::string::npos;)
        line.replace(at, folder.size(), "$FOLDER");
      out.push_back(std::move(line));
    }
    t.Clear();
    return out;
  }
  // Every file reported saved is a regular file directly in `folder`, mode 0600, of the
  // reported size; and the folder holds nothing else (no temporary file left behind).
  void ExpectSavedFiles(const TempFolder& folder) {
    // lstat, not stat, so a symbolic link counts as not regular and fails; the mode is masked to
    // all permission bits, so setuid or group rights fail the exact 0600 too. Comparing the sorted
    // reported names with the folder's entries catches any extra file, and saved is cleared for
    // the next folder.
    std::vector<std::string> names;
    for (const Saved& s : saved) {
      SCOPED_TRACE(s.path);
      const fs::path path(s.path);
      EXPECT_EQ(path.parent_path(), fs::path(folder.path));
      struct stat st {};
      ASSERT_EQ(lstat(s.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_size, s.size);
      names.push_back(path.filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder.Entries(), names);
    saved.clear();
  }
  std::vector<Saved> saved;
};

// Sorted stems, so each message's number, its index plus one, is the same on every run.
std::vector<std::string> DecodeCorpus() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(MIRVO_TEST_DECODE_CORPUS))
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem());
  std::sort(names.begin(), names.end());
  return names;
}

// Each corpus message is fed whole, in 7-byte pieces and one byte at a time, each time into a new
// folder; message i goes out as RETR i+1.
TEST_F(DecodingTest, CorpusMessagesGiveTheirDecodedEventsAfterTheirOwn) {
  const std::string dir = MIRVO_TEST_DECODE_CORPUS;
  const std::vector<std::string> corpus = DecodeCorpus();
  // At least 11 messages, so an emptied or misplaced corpus fails instead of passing with nothing
  // checked.
  ASSERT_GE(corpus.size(), 11u);
  LogIn();
  control->DecodeMessages(true);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string reply = RetrReply(WireText(ReadFile(dir + "/" + corpus[i] + ".eml")));
    const std::vector<std::string> want = SplitLines(ReadFile(dir + "/" + corpus[i] + ".expected"));
    for (const std::size_t piece : {reply.size(), std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(corpus[i] + " in arrivals of " + std::to_string(piece));
      TempFolder folder;
      control->AttachmentFolder(folder.path);
      control->Command(RETR, static_cast<std::int16_t>(i + 1));
      // Cleared after the command so the sent line is gone and got starts with the message's
      // events.
      t.Clear();
      // substr cuts the last piece short when the reply size is not a multiple of the piece.
      for (std::size_t at = 0; at < reply.size(); at += piece)
        socket().Arrive(std::string_view(reply).substr(at, piece));
      std::vector<std::string> got = Events(folder.path);
      // The message's own events first, exactly as without decoding.
      const auto own = std::find_if(got.begin(), got.end(), [](const std::string& line) {
        return !line.starts_with("MailMessageHeader(") && !line.starts_with("MailMessageBody(");
      });
      // The header event must come first, so the decoded events cannot run ahead of the message's
      // own.
      ASSERT_TRUE(got.front().starts_with("MailMessageHeader("));
      EXPECT_EQ(std::vector<std::string>(own, got.end()), want);
      ExpectSavedFiles(folder);
      ASSERT_EQ(PopState.ConnState, Ready);
    }
  }
}

// Every message of the Part corpus keeps its own events unchanged with decoding on, and is
// followed by one MessageDecoded and its attachments, each saved.
TEST_F(DecodingTest, TheExistingEventsDoNotChange) {
  // Uses the other corpus, whose .expected files hold the events raised without decoding; with
  // decoding on they must still open the transcript unchanged.
  const std::string dir = MIRVO_TEST_CORPUS;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".eml") names.push_back(entry.path().stem());
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 70u);
  LogIn();
  control->DecodeMessages(true);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    TempFolder folder;
    control->AttachmentFolder(folder.path);
    control->Command(RETR, static_cast<std::int16_t>(i + 1));
    t.Clear();
    socket().Arrive(RetrReply(WireText(ReadFile(dir + "/" + names[i] + ".eml"))));
    std::vector<std::string> got = Events(folder.path);
    const std::vector<std::string> own = SplitLines(ReadFile(dir + "/" + names[i] + ".expected"));
    // Strictly more lines, since at least MessageDecoded must follow the message's own events.
    ASSERT_GT(got.size(), own.size());
    EXPECT_TRUE(std::equal(own.begin(), own.end(), got.begin())) << "the message's own events changed";
    // Say the own events take 3 lines for message 5: got[3] must be MessageDecoded(5, ...), got[4]
    // AttachmentFound(5, 1, ...), got[5] AttachmentFound(5, 2, ...), the attachment number
    // counting from 1.
    EXPECT_TRUE(got[own.size()].starts_with("MessageDecoded(" + std::to_string(i + 1) + ", "));
    for (std::size_t k = own.size() + 1; k < got.size(); ++k) {
      EXPECT_TRUE(got[k].starts_with("AttachmentFound(" + std::to_string(i + 1) + ", " +
                                     std::to_string(k - own.size()) + ", "))
          << got[k];
      // The quote before $FOLDER/ requires the path argument to start with the folder itself.
      EXPECT_NE(got[k].find("\"$FOLDER/"), std::string::npos) << got[k];
    }
    ExpectSavedFiles(folder);
  }
}

// Calls the decoder directly, with no control, and checks the saved bytes of chosen attachments
// against what they must hold.
TEST(Decode, SavedFilesHoldTheDecodedBytes) {
  const std::string dir = MIRVO_TEST_DECODE_CORPUS;
  // The forwarded message as expected bytes: from its first header up to the outer boundary, so
  // the CR LF just before "--outer" stays in it.
  const std::string forwarded = [&] {
    const std::string wire = WireText(ReadFile(dir + "/04-forwarded.eml"));
    const std::size_t from = wire.find("From: Bob");
    return wire.substr(from, wire.find("--outer", from) - from);
  }();
  struct Case {
    const char* name;
    const char* message;
    std::size_t index;  // from 0
    std::string bytes;
  } cases[] = {
      {"base64 with junk and no padding", "07-broken-encodings", 0, "hello world"},
      {"quoted-printable with a soft break and bad escapes", "07-broken-encodings", 1,
       "soft break, bad =G1 escape, lower \xC3\xA9, end"},
      {"base64 without its end boundary", "07-broken-encodings", 2, "unterminated"},
      {"a forwarded message as it stands, with its line end", "04-forwarded", 0, forwarded},
      {"an inline image of a related part", "03-mixed-related", 0, [] {
         // Every byte value from 0 to 255 in order, 256 bytes, as the image must be saved.
         std::string all;
         for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
         return all;
       }()},
      {"a base64 text attachment is saved byte for byte", "06-hostile-names", 0, "root:x:0:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const decoding::DecodedMessage decoded = decoding::Decode(
        WireText(ReadFile(dir + "/" + c.message + ".eml")), {.AttachmentFolder = folder.path});
    // index counts from 0; ASSERT so that a missing attachment stops the case before it is
    // indexed.
    ASSERT_GT(decoded.Attachments.size(), c.index);
    const decoding::Attachment& a = decoded.Attachments[c.index];
    EXPECT_EQ(ReadFile(a.SavedPath), c.bytes);
    // The reported size must equal the decoded bytes, not the encoded text.
    EXPECT_EQ(a.Size, static_cast<std::int64_t>(c.bytes.size()));
  }
}

// One text part and one base64 PDF part whose decoded size is 5 bytes, as the expected events
// report; used wherever a message with one attachment is needed.
constexpr const char* WithAttachment =
    "From: a@example.org\r\nSubject: one\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
// No MIME headers at all: its own body event has type Text/Plain and text "plain", while the
// decoded text keeps "plain\r\n".
constexpr const char* PlainMessage = "Subject: two\r\n\r\nplain\r\n";

std::string Reply(std::string_view text) { return RetrReply(std::string(text)); }

// Checks RETR, TOP and RetrieveMessages in turn, each raising the decoded events right after the
// message's own and before CommandComplete. No folder is set, so the attachment is reported with
// an empty path.
TEST_F(DecodingTest, EveryRetrievalPathRaisesTheDecodedEventsAfterTheMessagesOwn) {
  // Makes CommandComplete part of the transcript, to show the decoded events come before it.
  site.recordCommandComplete = true;
  const std::string one =
      "MailMessageHeader(\"a@example.org\", \"\", \"\", \"\", \"one\")\n"
      "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"body\\r\\n\", \"\", 1)\n"
      "MailMessageBody(\"Content-Type: application/pdf\\r\\n\", \"JVBERi0=\\r\\n\", "
      "\"Content-Disposition: attachment; filename=\\\"r.pdf\\\"\\r\\n\", 2)\n";
  auto decodedOne = [](int n) {
    return "MessageDecoded(" + std::to_string(n) +
           ", \"one\", \"a@example.org\", \"\", \"\", \"\", \"\", \"body\", \"\")\n"
           "AttachmentFound(" + std::to_string(n) + ", 1, \"r.pdf\", \"application/pdf\", 5, \"\")\n";
  };
  const std::string two =
      "MailMessageHeader(\"\", \"\", \"\", \"\", \"two\")\n"
      "MailMessageBody(\"Text/Plain\", \"plain\", \"\", 1)\n";
  auto decodedTwo = [](int n) {
    return "MessageDecoded(" + std::to_string(n) +
           ", \"two\", \"\", \"\", \"\", \"\", \"\", \"plain\\r\\n\", \"\")\n";
  };
  auto expect = [&](const std::string& want) {
    std::string got;
    for (const std::string& line : Events("")) got += line + "\n";
    EXPECT_EQ(got, want);
  };
  LogIn();
  control->DecodeMessages(true);
  // Cleared after the login so the transcript starts with the first command.
  t.Clear();

  control->Command(RETR, 4);
  socket().Arrive(Reply(WithAttachment));
  expect("sent \"RETR 4\\r\\n\"\n" + one + decodedOne(4) + "CommandComplete(1, 0)\n");

  // TOP goes out with 0 lines here, and its reply still gets the decoded events.
  control->Command(TOP, 7);
  socket().Arrive(Reply(PlainMessage));
  expect("sent \"TOP 7 0\\r\\n\"\n" + two + decodedTwo(7) + "CommandComplete(6, 0)\n");

  // Messages 2 to 4: the control first sends CAPA, and since the reply lists PIPELINING it sends
  // all three RETR in one write.
  control->RetrieveMessages(2, 4);
  socket().Arrive("+OK\r\nPIPELINING\r\n.\r\n");
  // All three replies in one arrival; message 3 is refused and gets only its Error, with no
  // decoded events, while 2 and 4 get theirs.
  socket().Arrive(Reply(PlainMessage) + "-ERR gone\r\n" + Reply(WithAttachment));
  expect("sent \"CAPA\\r\\n\"\nsent \"RETR 2\\r\\nRETR 3\\r\\nRETR 4\\r\\n\"\n" + two +
                   decodedTwo(2) + "Error(\"-ERR gone\\r\\n\")\n" + one + decodedOne(4) +
                   "CommandComplete(1, 1)\n");

  // Off again: the events are today's alone.
  control->DecodeMessages(false);
  t.Clear();
  control->Command(RETR, 1);
  socket().Arrive(Reply(PlainMessage));
  expect("sent \"RETR 1\\r\\n\"\n" + two + "CommandComplete(1, 0)\n");
}

// Three folders that cannot take a file: a missing path, a symbolic link to a real folder, and a
// regular file. The link is reported as "Not a directory", so it is not followed.
TEST_F(DecodingTest, AFolderThatCannotTakeFilesIsReportedOnceForTheMessage) {
  TempFolder scratch;
  const std::string missing = scratch.path + "/missing";
  const std::string link = scratch.path + "/link";
  ASSERT_EQ(mkdir((scratch.path + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", link.c_str()), 0);
  const std::string notFolder = scratch.path + "/file";
  // The temporary stream writes "x" and closes at the end of the statement, leaving a regular file
  // where a folder is expected.
  std::ofstream(notFolder) << "x";
  struct Case {
    const char* name;
    std::string folder;
    std::string reason;
  } cases[] = {
      {"missing", missing, "No such file or directory"},
      {"a symbolic link", link, "Not a directory"},
      {"a file", notFolder, "Not a directory"},
  };
  const std::string two = "From: a@example.org\r\nSubject: two files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain; name=a.txt\r\n\r\nA\r\n--b\r\n"
      "Content-Type: text/plain; name=b.txt\r\n\r\nB\r\n--b--\r\n";
  LogIn();
  control->DecodeMessages(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->AttachmentFolder(c.folder);
    control->Command(RETR, 1);
    t.Clear();
    socket().Arrive(Reply(two));
    const std::vector<std::string> got = Events("");
    // Header, two body events, MessageDecoded, one Error for the whole message, then both
    // AttachmentFound events, each with an empty path: seven lines.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[3], "MessageDecoded(1, \"two files\", \"a@example.org\", \"\", \"\", \"\", \"\", \"\", \"\")");
    EXPECT_EQ(got[4], "Error(\"Cannot save attachment: " + c.reason + "\")");
    EXPECT_EQ(got[5], "AttachmentFound(1, 1, \"a.txt\", \"text/plain\", 1, \"\")");
    EXPECT_EQ(got[6], "AttachmentFound(1, 2, \"b.txt\", \"text/plain\", 1, \"\")");
    // A message without attachments needs no folder.
    control->Command(RETR, 2);
    t.Clear();
    socket().Arrive(Reply(PlainMessage));
    // Header, body and MessageDecoded only: with no attachment the folder is not used, so no
    // Error.
    EXPECT_EQ(Events("").size(), 3u);
  }
  EXPECT_FALSE(fs::exists(missing)) << "the folder is never created";
  EXPECT_TRUE(fs::is_empty(scratch.path + "/real")) << "nothing is written through the link";
}

// The folder holds a regular r.pdf and a link named r (2).pdf that points outside. Two retrievals
// of the same attachment skip both names and take r (3).pdf and r (4).pdf, the number counting up
// past every existing entry; the kept file and the link's target are not written.
TEST_F(DecodingTest, ExistingFilesAndLinksAreNeverOverwrittenOrFollowed) {
  TempFolder folder;
  TempFolder outside;
  const std::string target = outside.path + "/target";
  std::ofstream(target) << "untouched";
  std::ofstream(folder.path + "/r.pdf") << "kept";
  ASSERT_EQ(symlink(target.c_str(), (folder.path + "/r (2).pdf").c_str()), 0);
  LogIn();
  control->DecodeMessages(true);
  control->AttachmentFolder(folder.path);
  for (int i = 0; i < 2; ++i) {
    control->Command(RETR, 1);
    socket().Arrive(Reply(WithAttachment));
  }
  EXPECT_EQ(ReadFile(folder.path + "/r.pdf"), "kept");
  EXPECT_EQ(ReadFile(target), "untouched");
  EXPECT_EQ(ReadFile(folder.path + "/r (3).pdf"), "%PDF-");
  EXPECT_EQ(ReadFile(folder.path + "/r (4).pdf"), "%PDF-");
  EXPECT_EQ(folder.Entries(),
            (std::vector<std::string>{"r (2).pdf", "r (3).pdf", "r (4).pdf", "r.pdf"}));
}

// The handler moves the folder while the first message's MessageDecoded is raised: that message's
// attachment still lands in first, and only the second message's goes into second.
TEST_F(DecodingTest, AHostMayChangeTheFolderFromInsideAnEvent) {
  TempFolder first;
  TempFolder second;
  LogIn();
  control->DecodeMessages(true);
  control->AttachmentFolder(first.path);
  site.onEvent = [&](const std::string& name, std::span<Variant>) {
    if (name == "MessageDecoded") control->AttachmentFolder(second.path);
  };
  control->Command(RETR, 1);
  socket().Arrive(Reply(WithAttachment));
  control->Command(RETR, 2);
  socket().Arrive(Reply(WithAttachment));
  EXPECT_EQ(first.Entries(), std::vector<std::string>{"r.pdf"});
  EXPECT_EQ(second.Entries(), std::vector<std::string>{"r.pdf"});
}

// A line that begins with '.' goes out stuffed by Reply, and the decoded text and saved file must
// show it with one dot fewer: "..two" is sent as "...two" and decoded as "..two". In the second
// case a quoted-printable soft break joins ".a" and ".b" into ".a.b".
TEST_F(DecodingTest, LinesThatBeginWithADotAreDecodedWithoutTheirExtraDot) {
  struct Case {
    const char* name;
    std::string message;
    std::string text;
    std::string attachment;
  } cases[] = {
      {"plain", "Subject: dots\r\n\r\n.one\r\n..two\r\nend\r\n", ".one\r\n..two\r\nend\r\n", ""},
      {"multipart with a base64 attachment",
       "Subject: dots\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\n.leading\r\n...\r\n"
       "--b\r\nContent-Type: text/plain; name=dots.txt\r\nContent-Transfer-Encoding: quoted-printable\r\n"
       "\r\n.a=\r\n.b\r\n--b--\r\n",
       ".leading\r\n...", ".a.b"},
  };
  TempFolder folder;
  LogIn();
  control->DecodeMessages(true);
  control->AttachmentFolder(folder.path);
  std::string text;
  std::string path;
  site.onEvent = [&](const std::string& name, std::span<Variant> args) {
    if (name == "MessageDecoded") text = args[7].AsString();
    if (name == "AttachmentFound") path = args[5].AsString();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so a message without an attachment compares an empty attachment text.
    path.clear();
    control->Command(RETR, 1);
    // The reply in two arrivals, so its dots are noted as it comes.
    const std::string reply = Reply(c.message);
    socket().Arrive(std::string_view(reply).substr(0, 20));
    socket().Arrive(std::string_view(reply).substr(20));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(path.empty() ? "" : ReadFile(path), c.attachment);
  }
}

// The handler closes the connection on the first event: QUIT and close appear right after the
// header, yet the body event and MessageDecoded for message 9 still follow.
TEST_F(DecodingTest, AHostThatEndsTheSessionInsideAMessagesEventsStillGetsItsDecodedEvents) {
  LogIn();
  control->DecodeMessages(true);
  site.onEvent = [&](const std::string& name, std::span<Variant>) {
    if (name == "MailMessageHeader") control->CloseConnection();
  };
  control->Command(RETR, 9);
  t.Clear();
  socket().Arrive(Reply(PlainMessage));
  std::string got;
  for (const std::string& line : Events("")) got += line + "\n";
  EXPECT_EQ(got,
            "MailMessageHeader(\"\", \"\", \"\", \"\", \"two\")\n"
            "sent \"QUIT\\r\\n\"\nclose\n"
            "MailMessageBody(\"Text/Plain\", \"plain\", \"\", 1)\n"
            "MessageDecoded(9, \"two\", \"\", \"\", \"\", \"\", \"\", \"plain\\r\\n\", \"\")\n");
}

// Decoding in a child process with a mount namespace of its own, where a small file system
// fills up and a read-only one refuses files. Writes "reason|entries" for each folder.
std::string SaveInSmallFileSystems(const std::string& message) {
  // The child unshares its mount namespace and makes / private recursively, so its two 64 KB tmpfs
  // mounts, one read-only, are seen by no other process. Each folder adds a line "SaveError|"
  // followed by the names left in it, each with a comma, and each attachment's saved path in
  // brackets. Without the privilege the child writes "skip".
  int out[2];
  if (pipe(out) != 0) return "pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    // Writes the text to the pipe and leaves with _exit, so the child never returns into the test
    // runner or runs its exit handlers.
    auto report = [&](const std::string& text) {
      (void)!write(out[1], text.data(), text.size());
      _exit(0);
    };
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      report("skip");
    char full[] = "/tmp/mirvo-full-XXXXXX";
    char readOnly[] = "/tmp/mirvo-ro-XXXXXX";
    if (!mkdtemp(full) || !mkdtemp(readOnly)) report("skip");
    if (mount("tmpfs", full, "tmpfs", 0, "size=64k") != 0 ||
        mount("tmpfs", readOnly, "tmpfs", MS_RDONLY, "size=64k") != 0)
      report("skip");
    std::string text;
    for (const char* folder : {full, readOnly}) {
      const decoding::DecodedMessage decoded = decoding::Decode(message, {.AttachmentFolder = folder});
      text += decoded.SaveError + "|";
      for (const auto& entry : fs::directory_iterator(folder)) text += entry.path().filename().string() + ",";
      for (const auto& a : decoded.Attachments) text += "[" + a.SavedPath + "]";
      text += "\n";
      // Unmounted and removed inside the namespace, where the mounts were made.
      umount(folder);
      rmdir(folder);
    }
    report(text);
  }
  // The parent closes its write end so read returns 0 once the child has exited.
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaps the child once its output is read.
  waitpid(child, &status, 0);
  return text;
}

TEST(AttachmentFolder, AFullOrReadOnlyDiskLeavesNoPartialFile) {
  // 200 KB of base64 zeros, then a small file: the first cannot fit in 64 KB, and nothing of
  // the message is saved after that.
  std::string message =
      "Subject: big\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  // 200 * 1024 / 57 is 3593 lines of 76 base64 characters, each decoding to 57 bytes: 204801 zero
  // bytes, far over the 64 KB file system.
  for (int i = 0; i < 200 * 1024 / 57; ++i) message += std::string(76, 'A') + "\r\n";
  message += "--b\r\nContent-Type: text/plain; name=small.txt\r\n\r\nsmall\r\n--b--\r\n";
  const std::string result = SaveInSmallFileSystems(message);
  if (result == "skip") GTEST_SKIP() << "needs root for a mount namespace";
  // Both folders end with the save error, no entries left, and an empty path for each of the two
  // attachments, so neither a partial big.bin nor the later small.txt is kept.
  EXPECT_EQ(result,
            "Cannot save attachment: No space left on device|[][]\n"
            "Cannot save attachment: Read-only file system|[][]\n");
}

}  // namespace
}  // namespace mirvo::testing
