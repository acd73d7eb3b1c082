// SPDX-License-Identifier: MIT
#include "control/store/MailStore.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "control/store/Files.h"

namespace mirvo::store {
namespace {

// The journal's first line; a journal that does not start with it is not ours to trust.
constexpr std::string_view JournalMagic = "mirvo-journal 1 ";
// Session state, the first byte of the lock file.
constexpr char SessionClean = 'c';
constexpr char SessionDirty = 'd';
// How much of a message is converted before it is written.
constexpr std::size_t WriteChunk = 64 * 1024;

Status Fail(std::string reason) { return Status{Status::Failed, std::move(reason)}; }
Status FailNow() { return Fail(files::LastError()); }

// `folder`, a separator, and `name`.
std::string Sub(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != files::Separator) out += files::Separator;
  out += name;
  return out;
}

// The hex digits of `bytes`, two a byte.
std::string Hex(std::string_view bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += Digits[c >> 4];
    out += Digits[c & 15];
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes `hex` stands for; false when it is not an even run of lowercase hex digits.
bool Unhex(std::string_view hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The account as part of a file name: letters, digits and "@._-" kept, every other byte as
// %XX; a long one cut and told apart by its hash.
std::string FileNameOf(std::string_view account) {
  std::string out;
  for (const unsigned char c : account) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '@' || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      static constexpr char Digits[] = "0123456789ABCDEF";
      out += '%';
      out += Digits[c >> 4];
      out += Digits[c & 15];
    }
  }
  constexpr std::size_t MaxName = 160;
  if (out.size() > MaxName) {
    const std::uint64_t h = Fnv1a(account);
    out.resize(MaxName - 17);
    out += '~' + Hex(std::string_view(reinterpret_cast<const char*>(&h), sizeof h));
  }
  return out;
}

// Of a Maildir file name "time.unique.host,U=<hex uid>,A=<tag>[:2,flags]": the unique id, when
// the name is one of this store's for the account `tag`.
bool UidOfName(std::string_view name, std::string_view tag, std::string& uid) {
  name = name.substr(0, name.find(':'));
  const std::size_t a = name.rfind(",A=");
  if (a == std::string_view::npos || name.substr(a + 3) != tag) return false;
  const std::size_t u = name.rfind(",U=", a);
  if (u == std::string_view::npos) return false;
  return Unhex(name.substr(u + 3, a - u - 3), uid);
}

// The host name as a Maildir name part: "/" and ":" (and "," which starts our own fields)
// written as octal escapes.
std::string HostPart() {
  std::string out;
  for (const char c : files::HostName()) {
    if (c == '/') {
      out += "\\057";
    } else if (c == ':') {
      out += "\\072";
    } else if (c == ',') {
      out += "\\054";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string AccountKey(std::string_view user, std::string_view server, std::int32_t port) {
  return std::string(user) + "@" + std::string(server) + ":" + std::to_string(port);
}

namespace {

// Appends the file text of `wire` from `at` on to `out` until `out` holds about a chunk.
// `lineStart`: whether `at` begins a line. Returns where it stopped.
std::size_t ConvertSome(std::string_view wire, std::size_t at, bool& lineStart, std::string& out) {
  while (at < wire.size() && out.size() < WriteChunk) {
    if (lineStart && wire[at] == '.') ++at;  // the dot the server added
    lineStart = false;
    const std::size_t cr = wire.find("\r\n", at);
    const std::size_t end = cr == std::string_view::npos ? wire.size() : cr;
    out.append(wire, at, end - at);
    if (cr == std::string_view::npos) return wire.size();
    out += '\n';
    at = cr + 2;
    lineStart = true;
  }
  return at;
}

}  // namespace

std::string MaildirText(std::string_view wire) {
  std::string out;
  bool lineStart = true;
  std::string chunk;
  for (std::size_t at = 0; at < wire.size();) {
    chunk.clear();
    at = ConvertSome(wire, at, lineStart, chunk);
    out += chunk;
  }
  return out;
}

std::unique_ptr<MailStore> MailStore::Open(std::string_view root, std::string_view account,
                                           Status& status) {
  std::unique_ptr<MailStore> store(new MailStore());
  std::string path;
  if (!files::Absolute(root, path)) {
    status = FailNow();
    return nullptr;
  }
  store->root_ = path;
  for (const std::string& dir : {path, Sub(path, "tmp"), Sub(path, "new"), Sub(path, "cur")}) {
    if (!files::MakeDirectory(dir)) {
      status = FailNow();
      return nullptr;
    }
  }
  const std::string base = Sub(path, "mirvo-" + FileNameOf(account));
  store->journalPath_ = base + ".journal";
  const std::uint64_t h = Fnv1a(account);
  store->tag_ = Hex(std::string_view(reinterpret_cast<const char*>(&h), sizeof h));
  store->header_ = std::string(JournalMagic) + FileNameOf(account) + "\n";

  store->lock_ = files::File(base + ".lock", files::File::Mode::Update);
  if (!store->lock_.IsOpen()) {
    status = FailNow();
    return nullptr;
  }
  // The lock belongs to the open file, so two stores in one process exclude each other as two
  // processes do.
  switch (store->lock_.Lock()) {
    case files::File::LockResult::Taken:
      break;
    case files::File::LockResult::Busy:
      status = Status{Status::InUse, {}};
      return nullptr;
    case files::File::LockResult::Failed:
      status = FailNow();
      return nullptr;
  }
  char state = 0;
  // A store never used, or one whose state cannot be read, is looked through as after a crash.
  store->dirty_ = !store->lock_.ReadFirstByte(state) || state != SessionClean;

  store->journal_ = files::File(store->journalPath_, files::File::Mode::Update);
  if (!store->journal_.IsOpen()) {
    status = FailNow();
    return nullptr;
  }
  std::string text;
  if (!store->journal_.ReadAll(text)) {
    status = FailNow();
    return nullptr;
  }
  if (!text.starts_with(store->header_)) {
    // A new journal, or one cut short before its header was complete.
    if (!store->journal_.Truncate(0) || !store->journal_.Append(store->header_) ||
        !store->journal_.Flush()) {
      status = FailNow();
      return nullptr;
    }
    text = store->header_;
  }
  // A record cut short by a crash is dropped, so the next one starts on a line of its own.
  const std::size_t complete = text.rfind('\n') + 1;
  if (complete < text.size()) {
    if (!store->journal_.Truncate(complete)) {
      status = FailNow();
      return nullptr;
    }
    text.resize(complete);
  }
  std::string_view records = std::string_view(text).substr(store->header_.size());
  std::string uid;
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    const std::string_view line = records.substr(0, end);
    records.remove_prefix(end + 1);
    // "S <hex uid> <file name>"
    if (!line.starts_with("S ")) continue;
    const std::size_t space = line.find(' ', 2);
    if (Unhex(line.substr(2, space == std::string_view::npos ? line.npos : space - 2), uid))
      store->uids_.insert(uid);
  }
  if (store->dirty_) {
    status = store->Recover();
    if (!status.ok()) return nullptr;
  }
  // What an interrupted compaction left.
  files::Remove(store->journalPath_ + ".new");
  status = Status{};
  return store;
}

Status MailStore::Recover() {
  // Delivered but not journalled: a crash between the rename and the journal record.
  std::string uid;
  for (const char* sub : {"new", "cur"}) {
    std::vector<std::string> names;
    if (!files::ListDirectory(Sub(root_, sub), names)) return FailNow();
    for (const std::string& name : names) {
      if (!UidOfName(name, tag_, uid) || uids_.contains(uid)) continue;
      if (Status s = AppendRecord(uid, name); !s.ok()) return s;
      uids_.insert(uid);
    }
  }
  if (!journal_.Flush()) return FailNow();
  // Written but never delivered; the lock says no other session of the account is writing.
  std::vector<std::string> names;
  const std::string tmp = Sub(root_, "tmp");
  if (!files::ListDirectory(tmp, names)) return FailNow();
  for (const std::string& name : names) {
    if (UidOfName(name, tag_, uid)) files::Remove(Sub(tmp, name));
  }
  return MarkSession(SessionClean);
}

MailStore::~MailStore() {
  Discard();
  (void)journal_.Close();
  (void)lock_.Close();  // releases the lock
}

void MailStore::Close() {
  Discard();
  // Should the flush fail, the session stays marked, and the next Open looks through new/.
  if (dirty_ && journal_.Flush()) (void)MarkSession(SessionClean);
}

Status MailStore::MarkSession(char state) {
  if (!lock_.WriteFirstByte(state) || !lock_.Flush()) return FailNow();
  dirty_ = state == SessionDirty;
  return {};
}

Status MailStore::AppendRecord(std::string_view uid, std::string_view name) {
  // Not flushed one by one: while the session is marked in progress, a record lost to a power
  // cut is found again from the file's name, and the journal is flushed before the session is
  // marked clean.
  const std::string record = "S " + Hex(uid) + " " + std::string(name) + "\n";
  std::uint64_t end = 0;
  if (!journal_.Size(end)) return FailNow();
  if (!journal_.Append(record)) {
    // A record cut short (a full disk) must not run into the next one.
    Status failed = FailNow();
    (void)journal_.Truncate(end);
    return failed;
  }
  return {};
}

Status MailStore::Forget(std::span<const std::string> listed) {
  const std::unordered_set<std::string> keep(listed.begin(), listed.end());
  bool any = false;
  for (const std::string& uid : uids_) {
    if (!keep.contains(uid)) {
      any = true;
      break;
    }
  }
  if (!any) return {};
  // Read the records again: they carry the file names the set does not.
  std::string text;
  if (!journal_.ReadAll(text)) return FailNow();
  std::string kept = header_;
  std::string_view records = std::string_view(text).substr(std::min(header_.size(), text.size()));
  std::string uid;
  while (!records.empty()) {
    const std::size_t end = records.find('\n');
    const std::string_view line = records.substr(0, end);
    records.remove_prefix(end == std::string_view::npos ? records.size() : end + 1);
    if (!line.starts_with("S ")) continue;
    const std::size_t space = line.find(' ', 2);
    if (Unhex(line.substr(2, space == std::string_view::npos ? line.npos : space - 2), uid) &&
        keep.contains(uid)) {
      kept.append(line);
      kept += '\n';
    }
  }
  // Written beside, flushed, then renamed over the journal: a crash leaves one or the other.
  const std::string fresh = journalPath_ + ".new";
  {
    files::File file(fresh, files::File::Mode::Replace);
    if (!file.IsOpen()) return FailNow();
    if (!file.Write(kept) || !file.Flush() || !file.Close()) {
      Status failed = FailNow();
      (void)file.Close();
      files::Remove(fresh);
      return failed;
    }
  }
  // Windows renames nothing over a file that is open, so the journal is let go of first and
  // opened again after, whichever way the rename went.
  (void)journal_.Close();
  const bool renamed = files::Rename(fresh, journalPath_);
  Status failed = renamed ? Status{} : FailNow();
  if (!renamed) files::Remove(fresh);
  journal_ = files::File(journalPath_, files::File::Mode::Existing);
  if (!failed.ok()) return failed;
  if (!journal_.IsOpen() || !files::SyncDirectory(root_)) return FailNow();
  for (auto it = uids_.begin(); it != uids_.end();) {
    it = keep.contains(*it) ? std::next(it) : uids_.erase(it);
  }
  return {};
}

Status MailStore::Write(std::string_view uid, std::string_view wire) {
  Discard();
  // Until the session ends cleanly, the next Open looks for what it left in tmp/ and for
  // files in new/ that beat their record.
  if (!dirty_) {
    if (Status s = MarkSession(SessionDirty); !s.ok()) return s;
  }
  std::int64_t seconds = 0;
  std::int32_t microseconds = 0;
  files::Now(seconds, microseconds);
  static const std::string host = HostPart();
  char unique[96];
  std::snprintf(unique, sizeof unique, "%lld.M%06ldP%uQ%uR%08x.", static_cast<long long>(seconds),
                static_cast<long>(microseconds), static_cast<unsigned>(files::ProcessId()),
                ++sequence_, static_cast<unsigned>(files::RandomNumber()));
  std::string name = unique + host + ",U=" + Hex(uid) + ",A=" + tag_;
  const std::string path = Sub(Sub(root_, "tmp"), name);
  files::File file(path, files::File::Mode::CreateNew);
  if (!file.IsOpen()) return FailNow();
  bool lineStart = true;
  std::string chunk;
  chunk.reserve(WriteChunk + 1024);
  bool ok = true;
  for (std::size_t at = 0; ok && at < wire.size();) {
    chunk.clear();
    at = ConvertSome(wire, at, lineStart, chunk);
    ok = file.Write(chunk);
  }
  if (ok) ok = file.Flush();
  if (ok) ok = file.Close();
  if (!ok) {
    Status failed = FailNow();
    (void)file.Close();
    files::Remove(path);
    return failed;
  }
  pendingName_ = std::move(name);
  pendingUid_ = std::string(uid);
  return {};
}

Status MailStore::Commit(std::string& path) {
  if (pendingName_.empty()) return Fail(files::MissingFileError());
  const std::string from = Sub(Sub(root_, "tmp"), pendingName_);
  const std::string to = Sub(Sub(root_, "new"), pendingName_);
  if (!files::Rename(from, to)) return FailNow();
  const std::string name = std::move(pendingName_);
  pendingName_.clear();
  Status s;
  if (!files::SyncDirectory(Sub(root_, "new"))) s = FailNow();
  if (s.ok()) s = AppendRecord(pendingUid_, name);
  if (!s.ok()) {
    // Not recorded, so not delivered: the file goes. Should the removal not last, the next
    // Open finds the file by its name and records it, and the message is kept once.
    files::Remove(to);
    return s;
  }
  uids_.insert(pendingUid_);
  path = to;
  return {};
}

void MailStore::Discard() {
  if (pendingName_.empty()) return;
  files::Remove(Sub(Sub(root_, "tmp"), pendingName_));
  pendingName_.clear();
}

}  // namespace mirvo::store
