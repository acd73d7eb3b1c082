// SPDX-License-Identifier: MIT
#include "control/decoding/AttachmentFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "control/decoding/FileNames.h"

namespace mirvo::decoding {

namespace {

// How many taken names are tried before giving up on one file.
constexpr int MaxNumbered = 10000;
// Bounds how many random temporary names Create tries when each one it picks already exists; after
// that many collisions the folder's error is EEXIST.
constexpr int MaxTemporaryAttempts = 32;

// Joins a relative path to the current directory and strips trailing slashes but keeps a lone "/".
// For example, "mail/" run from /home/u gives "/home/u/mail".
std::string Absolute(std::string_view path) {
  std::string out;
  if (!path.starts_with('/')) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) out = cwd;
    if (!out.ends_with('/')) out += '/';
  }
  out += path;
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

// Gives a hidden name ending ".part" with 16 hex digits. The generator is per thread and seeded
// once, so threads never share its state.
std::string TemporaryName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".mirvo-%016llx.part",
                static_cast<unsigned long long>(random()));
  return name;
}

}  // namespace

// A failed open leaves dir_ negative, and Create then returns files that are not Open().
AttachmentFolder::AttachmentFolder(std::string_view path) : path_(Absolute(path)) {
  // The folder itself may not be a symbolic link; everything after is relative to it.
  dir_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_ < 0) error_ = errno;
}

AttachmentFolder::~AttachmentFolder() {
  if (dir_ >= 0) close(dir_);
}

AttachmentFolder::File AttachmentFolder::Create() {
  File file;
  if (dir_ < 0) return file;
  // O_EXCL makes a taken name fail with EEXIST, the only error that leads to another try; any
  // other error ends the loop at once.
  for (int attempt = 0; attempt < MaxTemporaryAttempts; ++attempt) {
    std::string name = TemporaryName();
    const int fd = openat(dir_, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.folder_ = this;
      file.fd_ = fd;
      file.temporary_ = std::move(name);
      return file;
    }
    if (errno != EEXIST) break;
  }
  error_ = errno;
  return file;
}

// The source is left with fd -1, so its destructor removes nothing.
AttachmentFolder::File::File(File&& other) noexcept
    : folder_(std::exchange(other.folder_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)) {}

AttachmentFolder::File& AttachmentFolder::File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The file this object held is closed and removed before it takes the other's.
    Discard();
    folder_ = std::exchange(other.folder_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    temporary_ = std::move(other.temporary_);
  }
  return *this;
}

AttachmentFolder::File::~File() { Discard(); }

void AttachmentFolder::File::Discard() {
  // After Keep, fd_ is already -1, so a kept file is never unlinked here.
  if (fd_ < 0) return;
  close(fd_);
  unlinkat(folder_->dir_, temporary_.c_str(), 0);
  fd_ = -1;
}

bool AttachmentFolder::File::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    // An interrupted write is retried; a short write loops on the bytes still left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 makes no progress, so it is reported as a full disk rather than
      // retried.
      folder_->error_ = n < 0 ? errno : ENOSPC;
      Discard();
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string AttachmentFolder::File::Keep(std::string_view safeName) {
  if (fd_ < 0) return {};
  // A full disk may only show when the data is written out.
  if (close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    folder_->error_ = errno;
    unlinkat(folder_->dir_, temporary_.c_str(), 0);
    return {};
  }
  const int dir = folder_->dir_;
  // Tries safeName, then "name (2).ext" and so on up to MaxNumbered.
  for (int n = 1; n <= MaxNumbered; ++n) {
    const std::string name = NumberedName(safeName, n);
    // Renaming never replaces a file; where the file system cannot promise that, a hard link
    // (which never replaces one either) and the temporary name's removal do the same.
    int result = renameat2(dir, temporary_.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    // These errors mean the call or its flag is not supported here, not that the name is taken.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
      result = linkat(dir, temporary_.c_str(), dir, name.c_str(), 0);
      if (result == 0) unlinkat(dir, temporary_.c_str(), 0);
    }
    if (result == 0) return folder_->path_ + "/" + name;
    // Any error other than a taken name ends the search; the temporary file is then removed.
    if (errno != EEXIST) break;
  }
  folder_->error_ = errno;
  unlinkat(dir, temporary_.c_str(), 0);
  return {};
}

}  // namespace mirvo::decoding
