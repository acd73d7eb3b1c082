// SPDX-License-Identifier: MIT
// The few file-system operations the mail store makes, so that its logic is the same on every
// system: POSIX calls on Linux (PosixFiles.cpp), Win32 ones on Windows (control/win32/Files.cpp).
// Paths are UTF-8. Each function that fails leaves the system's reason for LastError().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::store::files {

// The separator between a folder and a name in the paths this system prints.
#ifdef _WIN32
inline constexpr char Separator = '\\';
#else
inline constexpr char Separator = '/';
#endif

// The system's reason for the last failure of a function here, on this thread.
[[nodiscard]] std::string LastError();
// What LastError() says when a file that should be there is not.
[[nodiscard]] std::string MissingFileError();

// An open file, closed when it goes out of scope.
class File {
 public:
  enum class Mode : std::uint8_t {
    Update,    // read and write, created when missing
    CreateNew, // write, fails when the file exists
    Replace,   // write, created or emptied
    Existing,  // read and write, fails when missing
  };
  File() = default;
  File(const std::string& path, Mode mode);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool IsOpen() const;
  // Closes now; false when the system reports that buffered data could not be written.
  bool Close();

  // The whole file from its start.
  [[nodiscard]] bool ReadAll(std::string& out);
  // Writes all of `data` at the end of the file.
  [[nodiscard]] bool Append(std::string_view data);
  // Writes all of `data` from the current position on (a new file: from its start).
  [[nodiscard]] bool Write(std::string_view data);
  // The byte at offset 0, and overwriting it.
  [[nodiscard]] bool ReadFirstByte(char& byte);
  [[nodiscard]] bool WriteFirstByte(char byte);
  [[nodiscard]] bool Size(std::uint64_t& size);
  [[nodiscard]] bool Truncate(std::uint64_t size);
  // Waits until the file's data is on the disk.
  [[nodiscard]] bool Flush();

  enum class LockResult : std::uint8_t { Taken, Busy, Failed };
  // Takes an exclusive lock on the file without waiting. The lock belongs to this open file,
  // so two File objects of one process exclude each other as two processes do; it ends with it.
  [[nodiscard]] LockResult Lock();

 private:
  std::intptr_t handle_ = -1;
};

// Makes the folder `path`, and any missing above it; true when it is (now) a folder.
[[nodiscard]] bool MakeDirectory(const std::string& path);
// Renames `from` over `to`, replacing it, so that the rename survives a power cut.
[[nodiscard]] bool Rename(const std::string& from, const std::string& to);
// Makes the names made, renamed or removed in the folder `path` survive a power cut.
[[nodiscard]] bool SyncDirectory(const std::string& path);
bool Remove(const std::string& path);
// The names in the folder `path`, without "." and "..".
[[nodiscard]] bool ListDirectory(const std::string& path, std::vector<std::string>& names);
// `path` made absolute against the current folder, without a trailing separator.
[[nodiscard]] bool Absolute(std::string_view path, std::string& out);

// For unique file names: the computer's name, this process's id, the time now and a random
// number.
[[nodiscard]] std::string HostName();
[[nodiscard]] std::uint32_t ProcessId();
void Now(std::int64_t& seconds, std::int32_t& microseconds);
[[nodiscard]] std::uint32_t RandomNumber();

}  // namespace mirvo::store::files
