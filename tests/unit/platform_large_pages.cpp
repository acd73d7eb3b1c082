// SPDX-License-Identifier: MIT
// The large-page hint covers exactly the 2 MiB pages that lie wholly inside the block it is
// given: never memory beside the block, which belongs to someone else.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/LargePages.h"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t Large = 2 * MiB;

// Whether the mapping that holds `address` carries the large-page hint ("hg" in its VmFlags).
bool Hinted(const char* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0;
    std::uintptr_t to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

TEST(LargePages, HintCoversTheWholeLargePagesInsideTheBlock) {
  if (madvise(nullptr, 0, MADV_HUGEPAGE) != 0) GTEST_SKIP() << "no large pages on this system";
  struct Case {
    const char* name;
    std::size_t offset;  // where the block starts, from a 2 MiB boundary
    std::size_t size;
    // Which of the six 2 MiB pages from that boundary on get the hint.
    bool hinted[6];
  };
  const Case cases[] = {
      {"aligned on both ends", 0, 4 * MiB, {true, true, false, false, false, false}},
      {"16 bytes past a boundary", 16, 8 * MiB, {false, true, true, true, false, false}},
      {"ending 1 byte short of a boundary", 0, 6 * MiB - 1, {true, true, false, false, false, false}},
      {"both ends inside a page", MiB, 8 * MiB, {false, true, true, true, false, false}},
      {"too small to be worth it", 0, 3 * MiB, {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A mapping of its own with room for six large pages from a 2 MiB boundary.
    const std::size_t length = 8 * Large;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto base = (reinterpret_cast<std::uintptr_t>(mapped) + Large - 1) & ~(Large - 1);
    char* const boundary = reinterpret_cast<char*>(base);
    platform::PreferLargePages(boundary + c.offset, c.size);
    for (std::size_t page = 0; page < 6; ++page) {
      SCOPED_TRACE("large page " + std::to_string(page));
      EXPECT_EQ(Hinted(boundary + page * Large), c.hinted[page]);
    }
    munmap(mapped, length);
  }
}

}  // namespace
