// SPDX-License-Identifier: MIT
#include "platform/Registry.h"

#include "platform/Text.h"
#include "platform/WriteAll.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platform {

namespace {

// File form:
//   ; automation registry
//   [Key\\Path]
//   @=default value
//   name=value
// Key paths, names and values escape '\' as "\\", newline, CR and tab as "\n" "\r" "\t",
// '=' as "\=" and any other control byte as "\xHH". A name starting with '@', '[' or ';'
// has that first character written as "\xHH" so it cannot be taken for the default value, a
// key or a comment.
constexpr std::string_view kHeader = "; automation registry";

// Writes the byte as "\x" and two uppercase hex digits, high nibble first; for example, 0x1B gives
// '1' (0x1B >> 4) and 'B' (0x1B & 15).
void AppendHex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

// Escaped output never holds a raw control byte or an unescaped '=', so Parse can split a value
// line at its first unescaped '='. Bytes of 0x80 and above pass through unchanged. The isName flag
// only changes the first character: a name "@x" is written as "\x40x".
std::string Escape(std::string_view s, bool isName) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isName && i == 0 && (c == '@' || c == '[' || c == ';')) {
      AppendHex(out, c);
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '=': out += "\\="; break;
      default:
        if (c < 0x20 || c == 0x7F)
          AppendHex(out, c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// Accepts both letter cases, although AppendHex writes only uppercase; -1 makes Unescape reject
// the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes Escape up to the first unescaped `stop` character (if any); `used` is how much of
// `s` was consumed, not counting the stop. False for a bad escape or a raw control byte.
bool Unescape(std::string_view s, char stop, std::string& out, std::size_t& used) {
  out.clear();
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The stop is checked only on unescaped characters: an escaped "\=" is consumed by the
    // backslash branch, so it stays part of a name. A stop of 0 means read to the end.
    if (stop && c == static_cast<unsigned char>(stop)) break;
    if (c < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    // A lone backslash at the end of the input is a bad escape.
    if (++i == s.size()) return false;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '=': out += '='; break;
      case 'x': {
        // At least two characters must follow the 'x'; for example, "\x4" at the end leaves
        // s.size() - i == 2 and fails.
        if (s.size() - i < 3) return false;
        const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  // Here i is the index of the stop character, or s.size() when none was found.
  used = i;
  return true;
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Keys and names match without regard to ASCII case. The first spelling stored is kept for output;
// later calls in another case only replace the value. An empty name is the key's default value.
void Registry::SetValue(std::string_view key, std::string_view name, std::string_view value) {
  Key& k = keys_[AsciiLower(key)];
  if (k.name.empty()) k.name = key;
  auto& v = k.values[AsciiLower(name)];
  if (v.first.empty()) v.first = name;
  v.second = value;
}

std::optional<std::string> Registry::GetValue(std::string_view key, std::string_view name) const {
  const auto k = keys_.find(AsciiLower(key));
  if (k == keys_.end()) return std::nullopt;
  const auto v = k->second.values.find(AsciiLower(name));
  if (v == k->second.values.end()) return std::nullopt;
  return v->second.second;
}

// The lowered keys are sorted, so every key below this one forms one run starting at lower + "\\".
// Deleting "A" removes "a" and "a\b" but not "ab".
bool Registry::DeleteKey(std::string_view key) {
  const std::string lower = AsciiLower(key);
  const std::string below = lower + "\\";
  bool any = keys_.erase(lower) > 0;
  for (auto it = keys_.lower_bound(below); it != keys_.end() && it->first.starts_with(below);) {
    it = keys_.erase(it);
    any = true;
  }
  return any;
}

// True even when only keys below this one exist.
bool Registry::HasKey(std::string_view key) const {
  const std::string lower = AsciiLower(key);
  if (keys_.contains(lower)) return true;
  const std::string below = lower + "\\";
  const auto it = keys_.lower_bound(below);
  return it != keys_.end() && it->first.starts_with(below);
}

std::vector<std::string> Registry::Keys() const {
  std::vector<std::string> out;
  out.reserve(keys_.size());
  for (const auto& [lower, k] : keys_) out.push_back(k.name);
  return out;
}

// Each key is preceded by a blank line. Values come out ordered by their lowered names, and the
// default value is written as "@".
std::string Registry::Serialize() const {
  std::string out(kHeader);
  out += '\n';
  for (const auto& [lower, k] : keys_) {
    out += "\n[" + Escape(k.name, false) + "]\n";
    for (const auto& [lowerName, v] : k.values) {
      out += v.first.empty() ? std::string("@") : Escape(v.first, true);
      out += '=';
      out += Escape(v.second, false);
      out += '\n';
    }
  }
  return out;
}

std::optional<Registry> Registry::Parse(std::string_view text) {
  Registry reg;
  Key* current = nullptr;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    // Blank and comment lines may still hold no control bytes, so a line ending in CR (as CRLF
    // files have) fails the whole parse.
    if (line.empty() || line.front() == ';') {
      for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      continue;
    }
    std::string key, name, value;
    std::size_t used = 0;
    if (line.front() == '[') {
      // "[]" passes this check and gives a key with an empty name.
      if (line.size() < 2 || line.back() != ']') return std::nullopt;
      const std::string_view inner = line.substr(1, line.size() - 2);
      if (!Unescape(inner, 0, key, used)) return std::nullopt;
      const std::string lower = AsciiLower(key);
      // A key appearing twice, in any letter case, fails the parse.
      if (reg.keys_.contains(lower)) return std::nullopt;
      current = &reg.keys_[lower];
      current->name = std::move(key);
      continue;
    }
    // A value line before any key section fails the parse.
    if (!current) return std::nullopt;
    if (line.starts_with("@=")) {
      // Only a literal "@=" is the default value: used = 1 points at the '=', and the name stays
      // empty. An escaped "\x40..." unescapes to a nonempty name that starts with '@'.
      used = 1;
    } else {
      if (!Unescape(line, '=', name, used) || name.empty()) return std::nullopt;
    }
    // Unescape also stops at the end of the line, so a line with no unescaped '=' fails here.
    if (used >= line.size() || line[used] != '=') return std::nullopt;
    if (!Unescape(line.substr(used + 1), 0, value, used)) return std::nullopt;
    // A repeated name within one key, in any letter case, fails the parse.
    auto [it, inserted] = current->values.try_emplace(AsciiLower(name), name, std::move(value));
    if (!inserted) return std::nullopt;
  }
  return reg;
}

std::string RegistryPath() {
  // The explicit variable wins. XDG_DATA_HOME is used only when it is an absolute path; after
  // that, HOME is tried, then the user database.
  if (const char* p = std::getenv("AUTOMATION_REGISTRY"); p && *p) return p;
  if (const char* p = std::getenv("XDG_DATA_HOME"); p && *p == '/')
    return std::string(p) + "/automation/registry";
  std::string home;
  if (const char* p = std::getenv("HOME"); p && *p) {
    home = p;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  return home + "/.local/share/automation/registry";
}

// Finds the file of the library holding this function, then joins the macro's relative path from
// its directory. Empty when the variable is unset and that lookup or canonical() fails.
std::string SystemRegistryPath() {
  if (const char* p = std::getenv("AUTOMATION_SYSTEM_REGISTRY"); p && *p) return p;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&SystemRegistryPath), &info) == 0 ||
      !info.dli_fname)
    return {};
  // Resolved first: a library found through a link (/lib -> usr/lib) still belongs to the
  // installation it lives in.
  std::error_code ec;
  const std::filesystem::path library = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return {};
  return (library.parent_path() / MIRVO_DATADIR_FROM_LIBDIR / "automation" / "registry")
      .lexically_normal()
      .string();
}

// The user's registry comes first, then the system one when it can be located.
std::vector<std::string> RegistrySearchPaths() {
  std::vector<std::string> paths{RegistryPath()};
  if (std::string system = SystemRegistryPath(); !system.empty()) {
    paths.push_back(std::move(system));
  }
  return paths;
}

// For example, two paths a and b give "a, then b".
std::string DescribeRegistrySearch() {
  std::string text;
  for (const std::string& path : RegistrySearchPaths()) {
    text += (text.empty() ? "" : ", then ") + path;
  }
  return text;
}

// A missing file counts as an empty registry. Any other open error, a read error or a text that
// fails Parse returns E_FAIL and leaves out untouched. Reads interrupted by signals are retried.
HResult ReadRegistry(const std::string& path, Registry& out) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno != ENOENT) return E_FAIL;
    out = Registry();
    return S_OK;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::optional<Registry> parsed = Registry::Parse(text);
  if (!parsed) return E_FAIL;
  out = std::move(*parsed);
  return S_OK;
}

// The order of steps is fixed: lock, read, edit, write to a temporary file, sync, then rename. The
// lock is held until return, when lock's destructor closes it. A read failure returns before any
// write, so an unparsable file is never overwritten.
HResult EditRegistry(const std::string& path, const std::function<void(Registry&)>& edit) {
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return E_FAIL;
  }
  // The lock lives in a file of its own: the registry file itself is replaced by rename.
  Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock.fd < 0) return E_FAIL;
  // flock blocks until other editors holding the lock file release it, so their read-edit-write
  // cycles do not interleave. This also lets them share the one ".tmp" name.
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return E_FAIL;

  Registry reg;
  if (const HResult hr = ReadRegistry(path, reg); Failed(hr)) return hr;
  edit(reg);

  const std::string temp = path + ".tmp";
  {
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return E_FAIL;
    // The data is synced before the rename, so the file at path holds either the old contents or
    // the complete new contents.
    if (!WriteAll(out.fd, reg.Serialize()) || ::fsync(out.fd) != 0) {
      ::unlink(temp.c_str());
      return E_FAIL;
    }
  }
  // The inner scope has already closed the temporary file by this point. rename replaces path in
  // one step, so ReadRegistry, which takes no lock, sees either the whole old file or the whole
  // new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace platform
