// SPDX-License-Identifier: MIT
#include "client/PartTable.h"

namespace skarvel {

PartEntry& PartTable::At(int n, int row) {
  const auto r = static_cast<std::size_t>(row);
  const auto i = static_cast<std::size_t>(n);
  // Both dimensions grow with default entries up to the asked index. Growing a row may move its
  // entries, so a returned reference must not be kept across later calls.
  if (rows_.size() <= r) rows_.resize(r + 1);
  std::vector<PartEntry>& parts = rows_[r];
  if (parts.size() <= i) parts.resize(i + 1);
  return parts[i];
}

const PartEntry& PartTable::Get(int n, int row) const {
  static const PartEntry empty;
  const auto r = static_cast<std::size_t>(row);
  const auto i = static_cast<std::size_t>(n);
  // Negative and out-of-range indices all yield the shared empty entry, so readers never grow the
  // table.
  if (row < 0 || n < 0 || r >= rows_.size() || i >= rows_[r].size()) return empty;
  return rows_[r][i];
}

}  // namespace skarvel
