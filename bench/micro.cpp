// SPDX-License-Identifier: MIT
// Micro-benchmarks of reception and parsing: the control driven through the fake socket of
// the unit tests, replies fed in pieces as a network would deliver them. Each scenario runs at
// two sizes, so the report shows whether the cost grows linearly. Results are checked once,
// before the timed loop.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/TypeLibrary.h"
#include "control/decoding/Decoder.h"
#include "tests/unit/ControlHarness.h"

namespace {

using mirvo::testing::FakeComponents;
using mirvo::testing::FakeSocket;
using mirvo::testing::Transcript;
using platform::Variant;

// A host that only counts what it is told.
class CountingSite final : public platform::ISite {
 public:
  void OnPropertyChanged(std::string_view) override {}
  void SetWidth(float) override {}
  void SetHeight(float) override {}
  void SetHelpFile(std::string_view) override {}
  void RaiseEvent(platform::DispId id, std::span<Variant> args) override {
    switch (id) {
      case mirvo::eventid::Error:
        ++errors;
        break;
      case mirvo::eventid::PopMessage:
        ++popMessages;
        break;
      case mirvo::eventid::MailMessageHeader:
        ++headers;
        break;
      case mirvo::eventid::MailMessageBody:
        ++bodies;
        bodyBytes += args[1].AsString().size();
        break;
      default:
        break;
    }
  }
  void Reset() { errors = popMessages = headers = bodies = bodyBytes = 0; }

  std::size_t errors = 0, popMessages = 0, headers = 0, bodies = 0, bodyBytes = 0;
};

// A control logged in over the fake socket.
struct Session {
  Session() {
    mirvo::EnsureModuleStarted();
    control = mirvo::Pop3Mail::Create(components);
    control->SetSite(&site);
    control->InitNew();
    control->User("alice");
    control->Password("secret");
    control->PopServer("127.0.0.1");
    control->PopConnect();
    socket().Accept();
    for (std::string_view line : {"+OK ready\r\n", "+OK\r\n", "+OK Logged in.\r\n"})
      socket().Arrive(line);
    site.Reset();
  }
  ~Session() { control->Release(); }
  FakeSocket& socket() { return *components.sockets.back(); }

  // Sends the command and feeds `reply` in pieces of `piece` bytes.
  void Exchange(std::int16_t command, std::string_view reply, std::size_t piece) {
    control->Command(command, 1);
    for (std::size_t at = 0; at < reply.size(); at += piece)
      socket().Arrive(reply.substr(at, piece));
    t.Clear();
  }

  Transcript t;
  FakeComponents components{t};
  CountingSite site;
  mirvo::Pop3Mail* control = nullptr;
};

// Deterministic base64-looking text: `lines` lines of 76 characters.
std::string Base64Lines(std::size_t lines, std::uint32_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(lines * 78);
  for (std::size_t i = 0; i < lines; ++i) {
    for (int c = 0; c < 76; ++c) {
      seed = seed * 1103515245u + 12345u;
      out += kAlphabet[(seed >> 16) & 63];
    }
    out += "\r\n";
  }
  return out;
}

// A RETR reply on the wire: status line, message, terminator. The message has no line that
// begins with ".".
std::string Reply(std::string_view message) {
  std::string reply = "+OK " + std::to_string(message.size()) + " octets\r\n";
  reply += message;
  reply += ".\r\n";
  return reply;
}

constexpr std::string_view kHeader =
    "From: Archive Robot <archive@example.org>\r\n"
    "To: Alice Example <alice@example.org>\r\n"
    "Date: Wed, 11 Dec 2024 03:00:00 +0000\r\n"
    "Subject: Nightly archive\r\n"
    "MIME-Version: 1.0\r\n";

// A multipart/mixed message of about `bytes` bytes: a text part and four base64 attachments.
std::string Multipart(std::size_t bytes) {
  std::string m(kHeader);
  m += "Content-Type: multipart/mixed; boundary=\"b-0001\"\r\n\r\n";
  m += "--b-0001\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nArchive attached.\r\n\r\n";
  for (int part = 1; part <= 4; ++part) {
    m += "--b-0001\r\nContent-Type: application/octet-stream; name=\"part" +
         std::to_string(part) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"part" + std::to_string(part) +
         ".bin\"\r\n\r\n";
    m += Base64Lines(bytes / 4 / 78, static_cast<std::uint32_t>(part));
  }
  m += "--b-0001--\r\n";
  return m;
}

// Reads through a buffer larger than the processor's last-level cache, so that nothing of the
// previous repetition (the reply, the control's buffers) is still in cache.
void EvictCaches() {
  static const std::string junk(std::size_t{512} << 20, '\1');
  unsigned sum = 0;
  for (std::size_t i = 0; i < junk.size(); i += 64) sum += static_cast<unsigned char>(junk[i]);
  benchmark::DoNotOptimize(sum);
}

// Replies from this size on are timed from cold caches: a message is met once in use, and
// without this the smaller size of a pair would find much of its data still in cache from the
// repetition before, while the larger would not, which is not the cost of the control.
constexpr std::size_t kColdFrom = std::size_t{16} << 20;

// Runs `command` with `reply` fed in pieces of `piece` bytes: once, checked by `ok` on the
// host's counts, then timed. `items` is what the scenario counts besides bytes (0: nothing).
template <class Ok>
void Measure(benchmark::State& state, std::int16_t command, const std::string& reply,
             std::size_t piece, std::size_t items, Ok ok) {
  Session s;
  s.Exchange(command, reply, piece);
  if (!ok(s.site)) state.SkipWithError("wrong events");
  for (auto _ : state) {
    if (reply.size() >= kColdFrom) {
      state.PauseTiming();
      EvictCaches();
      state.ResumeTiming();
    }
    s.Exchange(command, reply, piece);
  }
  if (items) state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

// A ~N MB multipart RETR arriving in pieces of range(1) bytes, at three sizes so the cost per
// byte shows over a fourfold range.
void RetrMultipart(benchmark::State& state) {
  const std::string reply = Reply(Multipart(static_cast<std::size_t>(state.range(0)) << 20));
  const auto piece = static_cast<std::size_t>(state.range(1));
  Measure(state, mirvo::RETR, reply, piece, 0, [](const CountingSite& site) {
    return site.headers == 1 && site.bodies == 5 && site.errors == 0;
  });
}
BENCHMARK(RetrMultipart)
    ->ArgsProduct({{50, 100, 200}, {1460, 16 << 10, 64 << 10}})
    ->Unit(benchmark::kMillisecond);

// A LIST of range(0) lines, in 16 KiB pieces.
void ListLines(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::string reply = "+OK " + std::to_string(lines) + " messages\r\n";
  for (std::size_t i = 1; i <= lines; ++i)
    reply += std::to_string(i % 30000 + 1) + " " + std::to_string(1000 + i * 7 % 90000) + "\r\n";
  reply += ".\r\n";
  Measure(state, mirvo::LIST, reply, 16 << 10, lines, [lines](const CountingSite& site) {
    return site.popMessages == lines && site.errors == 0;
  });
}
BENCHMARK(ListLines)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A message whose header has range(0) lines, in 16 KiB pieces.
void HeaderLines(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::string m;
  for (std::size_t i = 0; i < lines; ++i)
    m += "Received: from relay" + std::to_string(i) + ".example.org by mx.example.org\r\n";
  m += kHeader;
  m += "Content-Type: text/plain\r\n\r\nHello.\r\n";
  const std::string reply = Reply(m);
  Measure(state, mirvo::RETR, reply, 16 << 10, lines, [](const CountingSite& site) {
    return site.headers == 1 && site.bodies == 1;
  });
}
BENCHMARK(HeaderLines)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A multipart message of range(0) small parts, in 16 KiB pieces.
void ManyParts(benchmark::State& state) {
  const auto parts = static_cast<std::size_t>(state.range(0));
  std::string m(kHeader);
  m += "Content-Type: multipart/mixed; boundary=\"p\"\r\n\r\n";
  for (std::size_t i = 0; i < parts; ++i)
    m += "--p\r\nContent-Type: text/plain; name=\"n" + std::to_string(i) +
         ".txt\"\r\n\r\nPart " + std::to_string(i) + " of the message.\r\n";
  m += "--p--\r\n";
  const std::string reply = Reply(m);
  Measure(state, mirvo::RETR, reply, 16 << 10, parts,
          [parts](const CountingSite& site) { return site.bodies == parts; });
}
BENCHMARK(ManyParts)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A plain message of range(0) KiB arriving one byte at a time.
void ByteAtATime(benchmark::State& state) {
  std::string m(kHeader);
  m += "Content-Type: text/plain\r\n\r\n";
  m += Base64Lines((static_cast<std::size_t>(state.range(0)) << 10) / 78, 7);
  const std::string reply = Reply(m);
  Measure(state, mirvo::RETR, reply, 1, 0, [](const CountingSite& site) {
    return site.headers == 1 && site.bodies == 1;
  });
}
BENCHMARK(ByteAtATime)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

// Quoted-printable text of `lines` lines: words, accented letters as =XX escapes, and a soft
// break in every line, as mailers write long lines.
std::string QuotedPrintableLines(std::size_t lines) {
  std::string out;
  out.reserve(lines * 78);
  for (std::size_t i = 0; i < lines; ++i)
    out += "Caf=C3=A9 cr=C3=A8me br=C3=BBl=C3=A9e, line " + std::to_string(i % 100000) +
           " of the menu, with a soft break =\r\nhere.\r\n";
  return out;
}

// Decoding (DecodeMessages) of a message whose one part of range(0) MB is in `encoding`; the
// attachment is decoded to be counted, not saved, so this is the decoder's own throughput.
void Decode(benchmark::State& state, std::string_view encoding, std::string body) {
  std::string m(kHeader);
  m += "Content-Type: multipart/mixed; boundary=\"d\"\r\n\r\n--d\r\n"
       "Content-Type: text/plain\r\n\r\nAttached.\r\n--d\r\n"
       "Content-Type: application/octet-stream; name=\"menu.txt\"\r\n"
       "Content-Transfer-Encoding: ";
  m += encoding;
  m += "\r\n\r\n" + body + "--d--\r\n";
  body.clear();
  const mirvo::decoding::DecodeOptions options;
  const auto decoded = mirvo::decoding::Decode(m, options);
  if (decoded.Attachments.size() != 1 || decoded.Attachments[0].Size == 0)
    state.SkipWithError("wrong decoding");
  for (auto _ : state) {
    if (m.size() >= kColdFrom) {
      state.PauseTiming();
      EvictCaches();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(mirvo::decoding::Decode(m, options));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void DecodeBase64(benchmark::State& state) {
  Decode(state, "base64", Base64Lines((static_cast<std::size_t>(state.range(0)) << 20) / 78, 3));
}
BENCHMARK(DecodeBase64)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void DecodeQuotedPrintable(benchmark::State& state) {
  Decode(state, "quoted-printable",
         QuotedPrintableLines((static_cast<std::size_t>(state.range(0)) << 20) / 80));
}
BENCHMARK(DecodeQuotedPrintable)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // glibc hands blocks of 32 MiB and more straight back to the kernel and maps them afresh,
  // page fault by page fault, on every iteration, while smaller ones are reused; it does not
  // take a threshold above 32 MiB. Keep every size in the heap (no mapped blocks at all) so
  // the sizes are measured alike and the comparison shows the control.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
