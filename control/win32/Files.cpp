// SPDX-License-Identifier: MIT
// The mail store's file operations over Win32: paths in UTF-8 turned into UTF-16, writes made
// durable with FlushFileBuffers, renames with MOVEFILE_WRITE_THROUGH, the account's lock with
// LockFileEx.
#include "control/store/Files.h"

#include <windows.h>
#include <bcrypt.h>

#include <utility>

namespace mirvo::store::files {

namespace {

// The error of the last failure here; kept apart from GetLastError(), which later successful
// calls may change before the caller asks.
thread_local DWORD lastError = ERROR_SUCCESS;

// Saves GetLastError in `lastError` and returns false, so it can end an expression such as `call()
// || Failed()`.
bool Failed() {
  lastError = GetLastError();
  return false;
}

// The first call measures the UTF-16 length and the second fills the buffer. A conversion that
// fails gives size 0 and an empty string. For example, "é" is 2 UTF-8 bytes and becomes 1 wide
// character.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                       nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  }
  return out;
}

// Same two-pass conversion as Wide, in the other direction.
std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  }
  return out;
}

// FormatMessageW allocates the text itself, and LocalFree releases it.
std::string MessageOf(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text),
      0, nullptr);
  std::string out = size > 0 && text ? Narrow(std::wstring_view(text, size)) : std::string();
  if (text) LocalFree(text);
  // "The system cannot find the file specified.\r\n" as a few words, like the other texts.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                          out.back() == '.')) {
    out.pop_back();
  }
  // When the system has no text, the number is used; for example, error 1234 gives "Windows error
  // 1234".
  if (out.empty()) out = "Windows error " + std::to_string(error);
  return out;
}

// INVALID_HANDLE_VALUE has the value -1, so -1 serves as "none" in `handle_` on this build as
// well.
HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a DWORD count, so data is written in pieces of at most 1 GiB; 3 GiB takes
    // three calls.
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return Failed();
    // A successful write of 0 bytes would loop forever, so it is reported as a full disk.
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return Failed();
    }
    data.remove_prefix(written);
  }
  return true;
}

// ReadFile and WriteFile without an OVERLAPPED use the file pointer, which this moves.
bool Seek(HANDLE file, std::int64_t offset, DWORD from) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return SetFilePointerEx(file, to, nullptr, from) || Failed();
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::string LastError() { return MessageOf(lastError); }

std::string MissingFileError() { return MessageOf(ERROR_FILE_NOT_FOUND); }

// Update creates the file when missing (OPEN_ALWAYS). CreateNew fails when the name exists,
// Replace empties or creates the file, and Existing fails when the file is missing. On failure no
// handle is stored, and the error is kept for LastError.
File::File(const std::string& path, Mode mode) {
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  switch (mode) {
    case Mode::Update:
      break;
    case Mode::CreateNew:
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      break;
    case Mode::Replace:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::Existing:
      disposition = OPEN_EXISTING;
      break;
  }
  // Shared for deleting too, so a name can be removed or replaced while the file is open.
  const HANDLE file = CreateFileW(Wide(path).c_str(), access,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    (void)Failed();
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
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

bool File::IsOpen() const { return handle_ != -1; }

bool File::Close() {
  if (handle_ == -1) return true;
  return CloseHandle(H(std::exchange(handle_, -1))) || Failed();
}

// The file pointer may be at the end after an Append, so reading starts with a seek to byte 0. The
// loop ends when ReadFile returns 0 bytes.
bool File::ReadAll(std::string& out) {
  out.clear();
  if (!Seek(H(handle_), 0, FILE_BEGIN)) return false;
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(H(handle_), buf, sizeof buf, &got, nullptr)) return Failed();
    if (got == 0) return true;
    out.append(buf, got);
  }
}

// Each append moves the file pointer to the end first, so earlier reads or seeks do not matter.
bool File::Append(std::string_view data) {
  return Seek(H(handle_), 0, FILE_END) && WriteAll(H(handle_), data);
}

bool File::Write(std::string_view data) { return WriteAll(H(handle_), data); }

// A zeroed OVERLAPPED puts the offset at 0 whatever the file pointer is. The handle is not opened
// for overlapped I/O, so the call finishes before it returns. On an empty file, `got` is 0 and the
// result is false.
bool File::ReadFirstByte(char& byte) {
  OVERLAPPED at{};
  DWORD got = 0;
  if (!ReadFile(H(handle_), &byte, 1, &got, &at)) return Failed();
  return got == 1;
}

bool File::WriteFirstByte(char byte) {
  OVERLAPPED at{};
  DWORD written = 0;
  if (!WriteFile(H(handle_), &byte, 1, &written, &at)) return Failed();
  return written == 1;
}

bool File::Size(std::uint64_t& size) {
  LARGE_INTEGER got{};
  if (!GetFileSizeEx(H(handle_), &got)) return Failed();
  size = static_cast<std::uint64_t>(got.QuadPart);
  return true;
}

// Moves the file pointer to `size`, and SetEndOfFile cuts the file there; the pointer stays at
// `size`.
bool File::Truncate(std::uint64_t size) {
  return Seek(H(handle_), static_cast<std::int64_t>(size), FILE_BEGIN) &&
         (SetEndOfFile(H(handle_)) || Failed());
}

// FlushFileBuffers writes both the data and the metadata of the file.
bool File::Flush() { return FlushFileBuffers(H(handle_)) || Failed(); }

File::LockResult File::Lock() {
  // One byte far past any data: the lock excludes other handles, and reading the file's own
  // bytes through them is never in its way.
  OVERLAPPED at{};
  // OffsetHigh of 0x40000000 puts the locked byte at 0x40000000 × 2^32, that is, at offset 2^62.
  at.OffsetHigh = 0x40000000;
  if (LockFileEx(H(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return LockResult::Taken;
  }
  const DWORD error = GetLastError();
  // GetLastError is read directly rather than through Failed, because a busy lock is not a failure
  // to report. Only other errors are saved.
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return LockResult::Busy;
  lastError = error;
  return LockResult::Failed;
}

// When the parent is missing, the path is split at its last '/' or '\', the parent is made, and
// the create is tried again. ERROR_ALREADY_EXISTS is success only when the path is a directory;
// otherwise the error becomes ERROR_DIRECTORY.
bool MakeDirectory(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == 0 || slash == std::string::npos || !MakeDirectory(path.substr(0, slash)))
      return false;
    if (CreateDirectoryW(wide.c_str(), nullptr)) return true;
    error = GetLastError();
  }
  if (error != ERROR_ALREADY_EXISTS) {
    lastError = error;
    return false;
  }
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failed();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    lastError = ERROR_DIRECTORY;
    return false;
  }
  return true;
}

// MOVEFILE_REPLACE_EXISTING lets the rename overwrite the target, as POSIX `rename` does.
// MOVEFILE_WRITE_THROUGH returns only after the move has reached the disk.
bool Rename(const std::string& from, const std::string& to) {
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         Failed();
}

// Windows flushes no folder; MOVEFILE_WRITE_THROUGH has made each rename durable already.
bool SyncDirectory(const std::string&) { return true; }

// Files are opened with FILE_SHARE_DELETE, so a name can be deleted even while another handle
// holds it.
bool Remove(const std::string& path) { return DeleteFileW(Wide(path).c_str()) || Failed(); }

// Appends to `names` without clearing it. The search ends when FindNextFileW fails. Any error
// other than ERROR_NO_MORE_FILES is reported as a failure, after the search handle is closed.
bool ListDirectory(const std::string& path, std::vector<std::string>& names) {
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileW((Wide(path) + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return Failed();
  do {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
  } while (FindNextFileW(find, &entry));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    lastError = error;
    return false;
  }
  return true;
}

// The first call returns the needed size including the terminator. The second returns the length
// without it, so `got >= size` means the result no longer fits. For example, "C:\mail\" becomes
// "C:\mail", while "C:\" stays as it is.
bool Absolute(std::string_view path, std::string& out) {
  const std::wstring wide = Wide(path);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return Failed();
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return Failed();
  full.resize(got);
  // "C:\" and "\\server\share\" keep what makes them a root.
  while (full.size() > 3 && IsSeparator(full.back())) full.pop_back();
  out = Narrow(full);
  return true;
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // On success, `size` is the name's length without the terminator.
  if (!GetComputerNameW(name, &size) || size == 0) return "localhost";
  return Narrow(std::wstring_view(name, size));
}

std::uint32_t ProcessId() { return GetCurrentProcessId(); }

void Now(std::int64_t& seconds, std::int32_t& microseconds) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // 100-nanosecond steps since 1601-01-01, the Unix epoch being 11644473600 s later.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // For example, ticks equal to 116444736000000000 plus 15000000 give 15000000 Unix ticks: 1
  // second and 500000 microseconds.
  const std::uint64_t unixTicks = ticks - 116444736000000000ULL;
  seconds = static_cast<std::int64_t>(unixTicks / 10000000ULL);
  microseconds = static_cast<std::int32_t>(unixTicks % 10000000ULL / 10);
}

std::uint32_t RandomNumber() {
  std::uint32_t r = 0;
  // If CNG fails, the fallback mixes the current microseconds with the process id shifted left by
  // 12.
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&r), sizeof r,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    Now(seconds, microseconds);
    r = static_cast<std::uint32_t>(microseconds) ^ (GetCurrentProcessId() << 12);
  }
  return r;
}

}  // namespace mirvo::store::files
