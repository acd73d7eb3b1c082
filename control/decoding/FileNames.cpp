// SPDX-License-Identifier: MIT
#include "control/decoding/FileNames.h"

#include <array>
#include <cstdint>

namespace mirvo::decoding {

namespace {

constexpr char Replacement = '_';
// A longer "extension" is taken for part of the name when a name is cut.
constexpr std::size_t MaxExtensionBytes = 32;

// The length of the UTF-8 sequence starting at `i`, or 0 when it is not a valid one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Characters one common file system or another refuses in a name, path separators included.
bool Refused(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return true;
  for (const char r : std::string_view("<>:\"/\\|?*"))
    if (c == r) return true;
  return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Device names some file systems reserve, whatever extension follows them.
bool Reserved(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsNoCase(base, device)) return true;
  if (base.size() == 4 && base[3] >= '0' && base[3] <= '9')
    return EqualsNoCase(base.substr(0, 3), "COM") || EqualsNoCase(base.substr(0, 3), "LPT");
  return false;
}

void DropTrailingDotsAndSpaces(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
}

// Where the extension of a safe name starts, or its size when it has none.
std::size_t ExtensionStart(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > MaxExtensionBytes)
    return name.size();
  return dot;
}

// At most `limit` bytes of `text`, cut at a character boundary.
std::string_view CutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `stem` + `middle` + `extension`, the stem cut so the whole fits MaxNameBytes.
std::string Fit(std::string_view stem, std::string_view middle, std::string_view extension) {
  const std::size_t room = MaxNameBytes - middle.size() - extension.size();
  std::string out(CutUtf8(stem, room));
  if (extension.empty() && middle.empty()) DropTrailingDotsAndSpaces(out);
  out += middle;
  out += extension;
  return out;
}

}  // namespace

std::string ExtensionFor(std::string_view contentType) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> Known{{
      {"message/rfc822", ".eml"},       {"message/global", ".eml"},
      {"text/plain", ".txt"},           {"text/html", ".html"},
      {"text/calendar", ".ics"},        {"text/csv", ".csv"},
      {"text/xml", ".xml"},             {"text/css", ".css"},
      {"text/vcard", ".vcf"},           {"text/x-vcard", ".vcf"},
      {"image/png", ".png"},            {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},            {"image/webp", ".webp"},
      {"image/svg+xml", ".svg"},        {"image/bmp", ".bmp"},
      {"image/tiff", ".tif"},           {"application/pdf", ".pdf"},
      {"application/zip", ".zip"},      {"application/json", ".json"},
      {"application/xml", ".xml"},      {"application/gzip", ".gz"},
      {"application/pgp-signature", ".asc"}, {"audio/mpeg", ".mp3"},
  }};
  for (const auto& [type, extension] : Known)
    if (type == contentType) return std::string(extension);
  return ".bin";
}

std::string SafeFileName(std::string_view name, std::string_view contentType) {
  std::string out;
  out.reserve(name.size());
  bool replaced = false;  // the last character written stands for a run of refused ones
  auto replace = [&] {
    if (!replaced) out += Replacement;
    replaced = true;
  };
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c == '.') {
      std::size_t run = 1;
      while (i + run < name.size() && name[i + run] == '.') ++run;
      if (run > 1 || out.empty()) {
        replace();
      } else {
        out += c;
        replaced = false;
      }
      i += run;
      continue;
    }
    const std::size_t n = Utf8Length(name, i);
    if (n == 0 || (n == 1 && Refused(c))) {
      replace();
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(name.substr(i, n));
    replaced = false;
    i += n;
  }
  DropTrailingDotsAndSpaces(out);
  if (out.find_first_not_of(Replacement) == std::string::npos)
    return "attachment" + ExtensionFor(contentType);
  if (Reserved(out)) out.insert(out.begin(), Replacement);
  if (out.size() <= MaxNameBytes) return out;
  const std::size_t extension = ExtensionStart(out);
  return Fit(std::string_view(out).substr(0, extension), "",
             std::string_view(out).substr(extension));
}

std::string NumberedName(std::string_view safeName, int n) {
  if (n <= 1) return std::string(safeName);
  const std::size_t extension = ExtensionStart(safeName);
  return Fit(safeName.substr(0, extension), " (" + std::to_string(n) + ")",
             safeName.substr(extension));
}

}  // namespace mirvo::decoding
