// SPDX-License-Identifier: MIT
// A block of tens of megabytes written once from end to end (a large message as it arrives)
// costs a page fault for every 4 KiB it touches, and on a virtual machine each is dear; backed
// by 2 MiB pages it costs one for every 2 MiB. Where the system has no such hint, nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace platform {

// Whether memory is committed only as it is first touched, so that room reserved ahead for a
// block of unknown size and never written costs addresses, not memory.
#if defined(__linux__)
inline constexpr bool kCommittedWhenTouched = true;
#else
inline constexpr bool kCommittedWhenTouched = false;
#endif

// Blocks smaller than this are left as they are: they hold at most one large page.
inline constexpr std::size_t kLargePageBlock = std::size_t{4} << 20;

// Asks the system to back the 2 MiB pages that lie wholly inside [data, data + size) with
// large pages once they are touched. Call it before writing there: a page already touched
// stays as it is. Only a hint; whatever the system answers, the memory is the same.
inline void PreferLargePages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kLargePageBlock) return;
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  const std::uintptr_t last = (begin + size) & ~(kLarge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace platform
