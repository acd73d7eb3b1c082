// SPDX-License-Identifier: MIT
// A scratch directory for mail store tests, removed with everything in it at the end.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mirvo::testing {

// `path` as the store gives paths back: with this system's separator.
inline std::string Native(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// The system's reasons when a store's folder is a file: making the store, and writing a
// message into it (Wine's words on Windows).
#ifdef _WIN32
inline constexpr const char* NotAFolderReason = "Directory name invalid";
inline constexpr const char* WriteIntoAFileReason = "Path not found";
#else
inline constexpr const char* NotAFolderReason = "Not a directory";
inline constexpr const char* WriteIntoAFileReason = "Not a directory";
#endif

class StoreDir {
 public:
  StoreDir() {
#ifdef _WIN32
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device random;
    for (int attempt = 0; attempt < 16 && path.empty() && !ec; ++attempt) {
      const std::filesystem::path dir = base / ("mirvo-store." + std::to_string(random()));
      if (std::filesystem::create_directory(dir, ec)) path = dir.string();
    }
#else
    // Memory-backed where there is one: the tests flush thousands of times.
    struct stat st{};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/mirvo-store.XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
#endif
  }
  ~StoreDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

  // The regular files directly in `sub` ("new", "cur", "tmp", or "" for the root).
  [[nodiscard]] std::vector<std::string> Files(const std::string& sub) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path + "/" + sub, ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }
  // The contents of the files in new/ and cur/, as a multiset.
  [[nodiscard]] std::multiset<std::string> Messages() const {
    std::multiset<std::string> out;
    for (const char* sub : {"new", "cur"})
      for (const std::string& name : Files(sub)) out.insert(Read(path + "/" + sub + "/" + name));
    return out;
  }
  [[nodiscard]] static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string path;
};

}  // namespace mirvo::testing
