// SPDX-License-Identifier: MIT
#include "control/store/MailStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace mirvo::store {
namespace {

// The journal's first line; a journal that does not start with it is not ours to trust.
constexpr std::string_view JournalMagic = "mirvo-journal 1 ";
// Session state, the first byte of the lock file.
constexpr char SessionClean = 'c';
constexpr char SessionDirty = 'd';
// How much of a message is converted before it is written.
constexpr std::size_t WriteChunk = 64 * 1024;

Status Fail(int error) { return Status{Status::Failed, std::strerror(error)}; }
Status FailNow() { return Fail(errno); }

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

// Writes all of `data`; false with errno set when the system refuses.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the directory `path` so that names made or renamed in it survive a power cut.
bool SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// Makes the directory `path`, and any missing above it.
bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == ENOENT) {
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos || !MakeDirectory(path.substr(0, slash)))
      return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
  }
  if (errno != EEXIST) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// The whole file at `fd` from its start.
bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The names in the directory `path` (without "." and "..").
bool ListDirectory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return true;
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
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  std::string out;
  for (const char* p = host; *p; ++p) {
    if (*p == '/') {
      out += "\\057";
    } else if (*p == ':') {
      out += "\\072";
    } else if (*p == ',') {
      out += "\\054";
    } else {
      out += *p;
    }
  }
  return out;
}

std::uint32_t RandomPart() {
  std::uint32_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    r = static_cast<std::uint32_t>(tv.tv_usec) ^ static_cast<std::uint32_t>(::getpid() << 12);
  }
  return r;
}

// The journal's record of a delivered message.
std::string Record(std::string_view uid, std::string_view name) {
  return "S " + Hex(uid) + " " + std::string(name) + "\n";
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
  std::string path(root);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!path.starts_with('/')) {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      status = FailNow();
      return nullptr;
    }
    path = std::string(cwd) + "/" + path;
  }
  store->root_ = path;
  for (const std::string& dir : {path, path + "/tmp", path + "/new", path + "/cur"}) {
    if (!MakeDirectory(dir)) {
      status = FailNow();
      return nullptr;
    }
  }
  const std::string base = path + "/mirvo-" + FileNameOf(account);
  store->journalPath_ = base + ".journal";
  const std::uint64_t h = Fnv1a(account);
  store->tag_ = Hex(std::string_view(reinterpret_cast<const char*>(&h), sizeof h));
  store->header_ = std::string(JournalMagic) + FileNameOf(account) + "\n";

  store->lockFd_ = ::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (store->lockFd_ < 0) {
    status = FailNow();
    return nullptr;
  }
  // flock, not fcntl: its lock belongs to the open file, so two stores in one process exclude
  // each other as two processes do.
  if (::flock(store->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    status = errno == EWOULDBLOCK ? Status{Status::InUse, {}} : FailNow();
    return nullptr;
  }
  char state = 0;
  const ssize_t got = ::pread(store->lockFd_, &state, 1, 0);
  // A store never used, or one whose state cannot be read, is looked through as after a crash.
  store->dirty_ = got != 1 || state != SessionClean;

  store->journalFd_ =
      ::open(store->journalPath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (store->journalFd_ < 0) {
    status = FailNow();
    return nullptr;
  }
  std::string text;
  if (!ReadAll(store->journalFd_, text)) {
    status = FailNow();
    return nullptr;
  }
  if (!text.starts_with(store->header_)) {
    // A new journal, or one cut short before its header was complete.
    if (::ftruncate(store->journalFd_, 0) != 0 || !WriteAll(store->journalFd_, store->header_) ||
        ::fdatasync(store->journalFd_) != 0) {
      status = FailNow();
      return nullptr;
    }
    text = store->header_;
  }
  // A record cut short by a crash is dropped, so the next one starts on a line of its own.
  const std::size_t complete = text.rfind('\n') + 1;
  if (complete < text.size()) {
    if (::ftruncate(store->journalFd_, static_cast<off_t>(complete)) != 0) {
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
  ::unlink((store->journalPath_ + ".new").c_str());
  status = Status{};
  return store;
}

Status MailStore::Recover() {
  // Delivered but not journalled: a crash between the rename and the journal record.
  std::string uid;
  std::string records;
  std::vector<std::string> found;
  for (const char* sub : {"/new", "/cur"}) {
    std::vector<std::string> names;
    if (!ListDirectory(root_ + sub, names)) return FailNow();
    for (const std::string& name : names) {
      if (!UidOfName(name, tag_, uid) || uids_.contains(uid)) continue;
      records += Record(uid, name);
      found.push_back(uid);
      uids_.insert(uid);
    }
  }
  if (!records.empty()) {
    if (Status s = AppendRecords(records); !s.ok()) {
      for (const std::string& lost : found) uids_.erase(lost);
      return s;
    }
  }
  if (::fdatasync(journalFd_) != 0) return FailNow();
  // Written but never delivered; the lock says no other session of the account is writing.
  std::vector<std::string> names;
  if (!ListDirectory(root_ + "/tmp", names)) return FailNow();
  for (const std::string& name : names) {
    if (UidOfName(name, tag_, uid)) ::unlink((root_ + "/tmp/" + name).c_str());
  }
  return MarkSession(SessionClean);
}

MailStore::~MailStore() {
  Discard();
  for (Written& message : batch_) Drop(message);
  if (journalFd_ >= 0) ::close(journalFd_);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

void MailStore::Close() {
  Discard();
  for (Written& message : batch_) Drop(message);
  batch_.clear();
  batchBytes_ = 0;
  // Should the flush fail, the session stays marked, and the next Open looks through new/.
  if (dirty_ && ::fdatasync(journalFd_) == 0) (void)MarkSession(SessionClean);
}

Status MailStore::MarkSession(char state) {
  if (::pwrite(lockFd_, &state, 1, 0) != 1 || ::fdatasync(lockFd_) != 0) return FailNow();
  dirty_ = state == SessionDirty;
  return {};
}

Status MailStore::AppendRecords(std::string_view records) {
  // Not flushed batch by batch: while the session is marked in progress, a record lost to a
  // power cut is found again from the file's name, and the journal is flushed before the
  // session is marked clean.
  const off_t end = ::lseek(journalFd_, 0, SEEK_END);
  if (end < 0) return FailNow();
  if (!WriteAll(journalFd_, records)) {
    // A record cut short (a full disk) must not run into the next one.
    const int error = errno;
    (void)::ftruncate(journalFd_, end);
    return Fail(error);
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
  if (::lseek(journalFd_, 0, SEEK_SET) < 0 || !ReadAll(journalFd_, text)) return FailNow();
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
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FailNow();
  if (!WriteAll(fd, kept) || ::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(fresh.c_str());
    return Fail(error);
  }
  ::close(fd);
  if (::rename(fresh.c_str(), journalPath_.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return Fail(error);
  }
  if (!SyncDirectory(root_)) return FailNow();
  const int journal = ::open(journalPath_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (journal < 0) return FailNow();
  ::close(journalFd_);
  journalFd_ = journal;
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
  if (pid_ == 0) {
    pid_ = static_cast<int>(::getpid());
    random_ = RandomPart();
  }
  timeval now{};
  ::gettimeofday(&now, nullptr);
  static const std::string host = HostPart();
  char unique[96];
  std::snprintf(unique, sizeof unique, "%lld.M%06ldP%dQ%uR%08x.", static_cast<long long>(now.tv_sec),
                static_cast<long>(now.tv_usec), pid_, ++sequence_, random_);
  std::string name = unique + host + ",U=" + Hex(uid) + ",A=" + tag_;
  const std::string path = root_ + "/tmp/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return FailNow();
  bool lineStart = true;
  bool ok = true;
  std::size_t bytes = 0;
  for (std::size_t at = 0; ok && at < wire.size();) {
    text_.clear();
    at = ConvertSome(wire, at, lineStart, text_);
    ok = WriteAll(fd, text_);
    bytes += text_.size();
  }
  if (!ok) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(error);
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // The disk starts on it now, so the flush of the batch finds most of it written already.
  // Only a start: the flush is what makes it durable.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  written_ = Written{std::move(name), std::string(uid), fd, bytes};
  return {};
}

void MailStore::Accept() {
  if (written_.fd < 0) return;
  batchBytes_ += written_.bytes;
  batch_.push_back(std::move(written_));
  written_ = Written{};
}

Status MailStore::Flush(std::vector<Stored>& stored) {
  std::vector<Written> batch = std::move(batch_);
  batch_.clear();
  batchBytes_ = 0;
  if (batch.empty()) return {};
  Status failure;
  // Every file flushed, in order, up to the first that cannot be.
  std::size_t flushed = 0;
  for (; flushed < batch.size(); ++flushed) {
    if (::fsync(batch[flushed].fd) != 0) {
      failure = FailNow();
      break;
    }
  }
  for (Written& message : batch) {
    ::close(message.fd);
    message.fd = -1;
  }
  // Renamed into new/ in order, up to the first that cannot be; the rest leave tmp/.
  std::size_t moved = 0;
  for (; moved < flushed; ++moved) {
    const std::string& name = batch[moved].name;
    if (::rename((root_ + "/tmp/" + name).c_str(), (root_ + "/new/" + name).c_str()) != 0) {
      failure = FailNow();
      break;
    }
  }
  for (std::size_t i = moved; i < batch.size(); ++i) Drop(batch[i]);
  if (moved == 0) return failure;
  std::string records;
  for (std::size_t i = 0; i < moved; ++i) records += Record(batch[i].uid, batch[i].name);
  Status s;
  if (!SyncDirectory(root_ + "/new")) s = FailNow();
  if (s.ok()) s = AppendRecords(records);
  if (!s.ok()) {
    // Not recorded, so not delivered: the files go. Should a removal not last, the next Open
    // finds the file by its name and records it, and the message is kept once.
    for (std::size_t i = 0; i < moved; ++i) ::unlink((root_ + "/new/" + batch[i].name).c_str());
    return s;
  }
  for (std::size_t i = 0; i < moved; ++i) {
    uids_.insert(batch[i].uid);
    stored.push_back(Stored{std::move(batch[i].uid), root_ + "/new/" + batch[i].name});
  }
  return failure;
}

void MailStore::Drop(Written& message) {
  if (message.fd >= 0) ::close(message.fd);
  message.fd = -1;
  if (!message.name.empty()) ::unlink((root_ + "/tmp/" + message.name).c_str());
  message.name.clear();
}

void MailStore::Discard() {
  Drop(written_);
  written_ = Written{};
}

}  // namespace mirvo::store
