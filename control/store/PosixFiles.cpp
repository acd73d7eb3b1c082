// SPDX-License-Identifier: MIT
// The mail store's file operations over POSIX calls.
#include "control/store/Files.h"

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

#include "platform/WriteAll.h"

namespace mirvo::store::files {

namespace {

// Handles are kept as `std::intptr_t` so both builds share one File type; here the value is a file
// descriptor, and -1 means no file is open.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

using platform::WriteAll;

}  // namespace

// Reads `errno` when it is called, so the caller must ask before any other failing call changes
// it.
std::string LastError() { return std::strerror(errno); }

std::string MissingFileError() { return std::strerror(ENOENT); }

// Update opens for reading and writing and creates the file when missing. CreateNew fails when the
// name exists, because of O_EXCL. Replace empties an existing file. Created files get mode 0600.
// When `open` fails, `handle_` becomes -1, IsOpen reports false, and `errno` holds the cause.
File::File(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Update:
      flags |= O_RDWR | O_CREAT;
      break;
    case Mode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case Mode::Replace:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::Existing:
      flags |= O_RDWR;
      break;
  }
  handle_ = ::open(path.c_str(), flags, 0600);
}

File::~File() { (void)Close(); }

// The source is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

bool File::IsOpen() const { return handle_ >= 0; }

// `handle_` is set to -1 before `close` runs, so a second Close returns true and does nothing. An
// interrupted `close` still counts as success.
bool File::Close() {
  if (handle_ < 0) return true;
  const int result = ::close(Fd(std::exchange(handle_, -1)));
  return result == 0 || errno == EINTR;
}

// `pread` reads from an offset of its own, so the file position, which Write and Append use, stays
// where it was. The loop ends when `pread` returns 0. For example, a 100 KiB file is read as 64
// KiB, then 36 KiB, then 0.
bool File::ReadAll(std::string& out) {
  out.clear();
  char buf[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(Fd(handle_), buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The file is not opened with O_APPEND, so each append seeks to the end first.
bool File::Append(std::string_view data) {
  return ::lseek(Fd(handle_), 0, SEEK_END) >= 0 && WriteAll(Fd(handle_), data);
}

bool File::Write(std::string_view data) { return WriteAll(Fd(handle_), data); }

// Reads and writes at offset 0 without moving the file position. On an empty file the read returns
// 0 bytes, so the result is false.
bool File::ReadFirstByte(char& byte) { return ::pread(Fd(handle_), &byte, 1, 0) == 1; }

bool File::WriteFirstByte(char byte) { return ::pwrite(Fd(handle_), &byte, 1, 0) == 1; }

bool File::Size(std::uint64_t& size) {
  struct stat st{};
  if (::fstat(Fd(handle_), &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool File::Truncate(std::uint64_t size) {
  return ::ftruncate(Fd(handle_), static_cast<off_t>(size)) == 0;
}

// `fdatasync` writes the data and the size, but not every piece of metadata, such as times.
bool File::Flush() { return ::fdatasync(Fd(handle_)) == 0; }

// Only starts write-back and waits for nothing; Flush is still what makes data durable. Without
// SYNC_FILE_RANGE_WRITE this does nothing.
void File::StartWriteBack() {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(Fd(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

File::LockResult File::Lock() {
  // flock, not fcntl: its lock belongs to the open file, not to the process.
  if (::flock(Fd(handle_), LOCK_EX | LOCK_NB) == 0) return LockResult::Taken;
  // With LOCK_NB, a lock held through another open file makes `flock` fail with EWOULDBLOCK, which
  // is reported as Busy.
  return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

// When the parent is missing, it is made first and then the mkdir is tried again. For "/a/b/c"
// with no "/a": "/a/b" fails with ENOENT, "/a" is made, then "/a/b", then "/a/b/c". A slash at
// index 0 stops the recursion at the root.
bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == ENOENT) {
    const std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos || !MakeDirectory(path.substr(0, slash)))
      return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
  }
  // EEXIST, including one from the retry after a parent was made, is success only when the path is
  // a directory; otherwise `errno` becomes ENOTDIR.
  if (errno != EEXIST) return false;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Syncing the directory makes the names created or renamed in it durable. `errno` is saved around
// `close` so that LastError reports the `fsync` error.
bool SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

bool Remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Appends to `names` without clearing it, in the order `readdir` returns entries.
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

// Trailing slashes are dropped, but a lone "/" is kept. A relative path is prefixed with the
// working directory without resolving "." or "..". For example, "mail/" in /home/u becomes
// "/home/u/mail".
bool Absolute(std::string_view path, std::string& out) {
  out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.starts_with('/')) return true;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return false;
  out = std::string(cwd) + "/" + out;
  return true;
}

std::string HostName() {
  char host[256] = {};
  // The buffer starts zeroed and its last byte is never passed to `gethostname`, so the name
  // always ends in a zero.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void Now(std::int64_t& seconds, std::int32_t& microseconds) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  seconds = now.tv_sec;
  microseconds = static_cast<std::int32_t>(now.tv_usec);
}

std::uint32_t RandomNumber() {
  std::uint32_t r = 0;
  // GRND_NONBLOCK makes `getrandom` fail instead of waiting when the kernel pool is not ready. The
  // fallback mixes the microseconds with the process id shifted left by 12.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    r = static_cast<std::uint32_t>(tv.tv_usec) ^ static_cast<std::uint32_t>(::getpid() << 12);
  }
  return r;
}

}  // namespace mirvo::store::files
