// SPDX-License-Identifier: MIT
// Decoding over GMime: the message is parsed where it lies (GMime keeps views of the text, not
// copies), then walked once in document order. A part's content is decoded in pieces of
// ChunkBytes, straight into its file when it is an attachment being saved.
#include "control/decoding/Decoder.h"

#include <gmime/gmime.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "control/decoding/AttachmentFolder.h"
#include "control/decoding/FileNames.h"

namespace mirvo::decoding {

namespace {

// Both the read buffer size and the piece size a whole object is handed to a sink in.
constexpr std::size_t ChunkBytes = 64 * 1024;
// Prefixed to the system's error text in DecodedMessage::SaveError.
constexpr std::string_view SaveErrorPrefix = "Cannot save attachment: ";

// Deleter that lets GMime objects be held in unique_ptr and released with g_object_unref.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref>;

// Deleter for strings GLib allocates, released with g_free.
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// g_mime_init runs once per process, however many threads call Decode.
void StartGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Parser options for mail as it is sent rather than as the standards describe it: encoded
// words inside words or split mid-character, parameters in any form, undeclared 8-bit text.
GMimeParserOptions* LooseOptions() {
  // Built on first use and shared by every Decode; it is never freed.
  static GMimeParserOptions* options = [] {
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
    // Null-terminated list, as the GMime call expects.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    return o;
  }();
  return options;
}

// Windows-1252's characters for 0x80..0x9F; its five unassigned bytes keep their own value.
constexpr char16_t Windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Covers code points up to U+FFFF only, which is enough here because FromWindows1252 never passes
// a larger one. For example, U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps byte by byte, so it never fails. 0x80..0x9F go through the table, and every other byte is
// the code point of the same value, as in Latin-1.
std::string FromWindows1252(std::string_view bytes) {
  std::string out;
  // Extra room for bytes that grow into two or three UTF-8 bytes.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Example: byte 0x93 is table index 0x13, U+201C.
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? Windows1252High[b - 0x80] : b);
  }
  return out;
}

bool IsUtf8(std::string_view bytes) {
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Text of a part in UTF-8: from its declared charset where that converts; otherwise, and
// when none is declared, UTF-8 where valid, else Windows-1252.
std::string ToUtf8(std::string bytes, const char* charset) {
  // A declared us-ascii is not converted. Its text goes through the same UTF-8 check as undeclared
  // text, so 8-bit bytes in it still decode.
  if (charset && *charset && !EqualsNoCase(charset, "us-ascii")) {
    // Declared UTF-8 is not converted. Invalid sequences are replaced by g_utf8_make_valid instead
    // of being rejected.
    if (EqualsNoCase(g_mime_charset_canon_name(charset), "utf-8")) {
      if (IsUtf8(bytes)) return bytes;
      GString_ valid(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
      return valid.get();
    }
    gsize written = 0;
    GError* error = nullptr;
    GString_ converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                 g_mime_charset_iconv_name(charset), nullptr, &written, &error));
    // A failed conversion, for example an unknown charset, falls through to the undeclared case
    // below.
    if (converted) return std::string(converted.get(), written);
    g_clear_error(&error);
  }
  if (IsUtf8(bytes)) return bytes;
  return FromWindows1252(bytes);
}

// Every line end as CR LF: a bare LF gets its CR.
std::string CrLf(std::string text) {
  // The first pass only counts bare LFs, so text already in CR LF is returned without a copy. For
  // example, "a\nb\r\n" has one bare LF and becomes "a\r\nb\r\n".
  std::size_t bare = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) ++bare;
  if (bare == 0) return text;
  std::string out;
  out.reserve(text.size() + bare);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lower-case "type/subtype" with defaults: no content type at all gives "text/plain", and a
// missing half gives "application" or "octet-stream".
std::string MimeType(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "text/plain";
  const char* media = g_mime_content_type_get_media_type(type);
  const char* sub = g_mime_content_type_get_media_subtype(type);
  return LowerAscii(std::string(media ? media : "application") + "/" + (sub ? sub : "octet-stream"));
}

// Group entries are flattened into their members, so a group's name never appears, only its
// mailboxes.
void AppendAddresses(std::string& out, InternetAddressList* list) {
  if (!list) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AppendAddresses(out, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)));
      continue;
    }
    // Entries that are neither groups nor mailboxes are skipped.
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const char* name = internet_address_get_name(address);
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (!out.empty()) out += ", ";
    if (name && *name) {
      out += name;
      out += " <";
      out += addr ? addr : "";
      out += '>';
    } else {
      out += addr ? addr : "";
    }
  }
}

std::string Addresses(InternetAddressList* list) {
  std::string out;
  AppendAddresses(out, list);
  return out;
}

std::string Rfc3339(GDateTime* date) {
  if (!date) return {};
  // %:z prints the offset as +hh:mm, the form RFC 3339 requires.
  GString_ text(g_date_time_format(date, "%Y-%m-%dT%H:%M:%S%:z"));
  return text ? std::string(text.get()) : std::string();
}

// Where a part's decoded bytes go.
class Sink {
 public:
  // Write returns false when the bytes were not taken; neither sink here ever does.
  virtual ~Sink() = default;
  virtual bool Write(std::string_view bytes) = 0;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool Write(std::string_view bytes) override {
    out_.append(bytes);
    return true;
  }

 private:
  std::string& out_;
};

// Counts the bytes, and writes them to a file while there is one.
class FileSink final : public Sink {
 public:
  explicit FileSink(AttachmentFolder::File* file) : file_(file) {}
  bool Write(std::string_view bytes) override {
    // The size is counted before the file write, so Attachment::Size is the full decoded size even
    // when saving failed partway.
    size += static_cast<std::int64_t>(bytes.size());
    // After a failed write the file is closed and removed, so Open() is false and later pieces are
    // only counted.
    if (file_ && file_->Open() && !file_->Write(bytes)) failed = true;
    return true;
  }
  std::int64_t size = 0;
  bool failed = false;

 private:
  AttachmentFolder::File* file_;
};

// A leaf part's content without its transfer encoding, written to `sink` in pieces.
void DecodeContent(GMimePart* part, Sink& sink) {
  // Missing content or a missing stream leaves the sink empty, so the attachment's size is 0.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (!stream) return;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  GRef<GMimeFilter> filter;
  // Other encodings (7bit, 8bit, binary) are passed through unchanged.
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE)
    filter.reset(g_mime_filter_basic_new(encoding, FALSE));
  // The part's stream may already have been read, so it is rewound before decoding.
  g_mime_stream_reset(stream);
  std::unique_ptr<char[]> buffer(new char[ChunkBytes]);
  for (;;) {
    const ssize_t n = g_mime_stream_read(stream, buffer.get(), ChunkBytes);
    const bool end = n <= 0;
    const std::size_t size = end ? 0 : static_cast<std::size_t>(n);
    if (!filter) {
      if (end) break;
      sink.Write({buffer.get(), size});
      continue;
    }
    char* out = nullptr;
    std::size_t outSize = 0;
    std::size_t outPrespace = 0;
    if (end) {
      // Base64 that stops without its padding still holds the last one or two bytes: the
      // missing "=" complete them.
      std::size_t padding = 0;
      if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
        // The low byte of the base64 decoder's state is read as the count of characters it still
        // holds. For example, "QUI" leaves 3, one "=" is added, and "QUI=" yields "AB".
        const int pending = GMIME_FILTER_BASIC(filter.get())->encoder.state & 0xff;
        if (pending == 2 || pending == 3) padding = static_cast<std::size_t>(4 - pending);
      }
      std::memset(buffer.get(), '=', padding);
      // Complete is called even without padding, so the filter flushes whatever it holds.
      g_mime_filter_complete(filter.get(), buffer.get(), padding, 0, &out, &outSize, &outPrespace);
    } else {
      g_mime_filter_filter(filter.get(), buffer.get(), size, 0, &out, &outSize, &outPrespace);
    }
    if (outSize) sink.Write({out, outSize});
    if (end) break;
  }
}

// An object written out as a message holds it: headers and body, CR LF line ends.
void WriteWhole(GMimeObject* object, Sink& sink) {
  // Created once and shared; DOS newlines make the written object use CR LF.
  static GMimeFormatOptions* format = [] {
    GMimeFormatOptions* f = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(f, GMIME_NEWLINE_FORMAT_DOS);
    return f;
  }();
  GRef<GMimeStream> memory(g_mime_stream_mem_new());
  // The whole object is serialized to memory before any piece reaches the sink.
  g_mime_object_write_to_stream(object, format, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  const std::string_view all(reinterpret_cast<const char*>(bytes->data), bytes->len);
  for (std::size_t at = 0; at < all.size(); at += ChunkBytes) sink.Write(all.substr(at, ChunkBytes));
}

// Walks a message's MIME tree once. It fills out_ with the first text and HTML bodies and one
// attachment per other leaf, forwarded message or over-deep multipart.
class Walker {
 public:
  Walker(DecodedMessage& out, const DecodeOptions& options) : out_(out), options_(options) {}

  // relatedResource is true for every part of a multipart/related after its first, so those parts
  // become attachments and not bodies.
  void Walk(GMimeObject* object, int depth, bool relatedResource) {
    // A forwarded message is never walked into: its headers and body become one attachment,
    // whatever the part's own content type says.
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      AddAttachment(object, "message/rfc822", [&](Sink& sink) {
        if (inner) WriteWhole(GMIME_OBJECT(inner), sink);
      });
      return;
    }
    if (GMIME_IS_MULTIPART(object)) {
      // Decode starts at depth 1, so a multipart at depth 33 is kept whole, with its own type.
      if (depth > MaxNesting) {
        AddAttachment(object, MimeType(object), [&](Sink& sink) { WriteWhole(object, sink); });
        return;
      }
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const bool related = MimeType(object) == "multipart/related";
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i)
        Walk(g_mime_multipart_get_part(multipart, i), depth + 1, related && i > 0);
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    const std::string type = MimeType(object);
    const bool body = type == "text/plain" || type == "text/html";
    // A text body that carries a file name or an attachment disposition is saved like any other
    // file.
    if (!body || relatedResource || g_mime_part_is_attachment(part) || FileName(object)) {
      AddAttachment(object, type, [&](Sink& sink) { DecodeContent(part, sink); });
      return;
    }
    std::string& text = type == "text/plain" ? out_.Text : out_.Html;
    bool& taken = type == "text/plain" ? textTaken_ : htmlTaken_;
    // Only the first plain and the first HTML body are kept. Later ones are dropped, and they are
    // not added as attachments either.
    if (taken) return;
    taken = true;
    std::string bytes;
    StringSink sink(bytes);
    DecodeContent(part, sink);
    // The charset parameter chooses the decoding; the result is always UTF-8 with CR LF.
    text = CrLf(ToUtf8(std::move(bytes), g_mime_object_get_content_type_parameter(object, "charset")));
  }

 private:
  static const char* FileName(GMimeObject* object) {
    const char* name = g_mime_object_get_content_disposition_parameter(object, "filename");
    // The Content-Disposition filename wins; the Content-Type name is used only when that is
    // absent or empty.
    if (!name || !*name) name = g_mime_object_get_content_type_parameter(object, "name");
    return name && *name ? name : nullptr;
  }

  template <class Write>
  void AddAttachment(GMimeObject* object, std::string type, Write&& write) {
    // The reference stays valid because write() only decodes into the sink and adds no
    // attachments.
    Attachment& attachment = out_.Attachments.emplace_back();
    if (const char* name = FileName(object)) attachment.FileName = ToUtf8(name, nullptr);
    attachment.ContentType = std::move(type);
    AttachmentFolder::File file;
    // Saving() opens the folder on the first attachment, so a message without attachments never
    // touches it.
    if (Saving()) file = folder_->Create();
    // The content is decoded even when nothing is saved, so Size is always filled in.
    FileSink sink(Saving() && file.Open() ? &file : nullptr);
    write(sink);
    attachment.Size = sink.size;
    // A file that failed to write, or was never kept, is removed when `file` goes out of scope.
    if (file.Open() && !sink.failed)
      attachment.SavedPath =
          file.Keep(SafeFileName(attachment.FileName, attachment.ContentType));
    // A failure at any step (create, write or keep) leaves SavedPath empty, and that alone records
    // the error.
    if (Saving() && attachment.SavedPath.empty()) Failed();
  }

  // Whether attachments are still being saved; the folder is opened for the first one.
  bool Saving() {
    // Once SaveError is set, every later attachment is only counted.
    if (options_.AttachmentFolder.empty() || !out_.SaveError.empty()) return false;
    if (!folder_) {
      folder_ = std::make_unique<AttachmentFolder>(options_.AttachmentFolder);
      if (folder_->Error()) Failed();
    }
    return out_.SaveError.empty();
  }

  void Failed() {
    if (!out_.SaveError.empty()) return;
    // EIO stands in when no system error was recorded.
    const int error = folder_ && folder_->Error() ? folder_->Error() : EIO;
    out_.SaveError = std::string(SaveErrorPrefix) + std::generic_category().message(error);
  }

  DecodedMessage& out_;
  const DecodeOptions& options_;
  std::unique_ptr<AttachmentFolder> folder_;
  bool textTaken_ = false;
  bool htmlTaken_ = false;
};

}  // namespace

// Always true when built with GMime.
bool Available() { return true; }

DecodedMessage Decode(std::string_view message, const DecodeOptions& options) {
  StartGMime();
  DecodedMessage out;
  // GMime reads the text where it lies: the array only lends it the bytes.
  GByteArray* array = g_byte_array_new_take(
      reinterpret_cast<guint8*>(const_cast<char*>(message.data())), message.size());
  {
    // The stream does not own the array, so neither it nor the parser frees the caller's bytes.
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(array));
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    // With a persistent stream, parts refer to ranges of the input instead of copies. The walk
    // must therefore finish inside this block, while the stream is alive.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    // Construction can fail and yield null; then only empty fields are returned.
    GRef<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), LooseOptions()));
    if (parsed) {
      GMimeMessage* m = parsed.get();
      // ToUtf8 without a charset re-checks the decoded subject and treats invalid bytes as
      // Windows-1252.
      if (const char* subject = g_mime_message_get_subject(m)) out.Subject = ToUtf8(subject, nullptr);
      out.From = Addresses(g_mime_message_get_from(m));
      out.To = Addresses(g_mime_message_get_to(m));
      out.Cc = Addresses(g_mime_message_get_cc(m));
      out.Date = Rfc3339(g_mime_message_get_date(m));
      if (const char* id = g_mime_message_get_message_id(m)) out.MessageId = ToUtf8(id, nullptr);
      if (GMimeObject* body = g_mime_message_get_mime_part(m)) {
        Walker walker(out, options);
        walker.Walk(body, 1, false);
      }
    }
  }
  // FALSE frees only the array wrapper and leaves the caller's message bytes untouched; the stream
  // and parser were released at the end of the block above.
  g_byte_array_free(array, FALSE);
  return out;
}

}  // namespace mirvo::decoding
