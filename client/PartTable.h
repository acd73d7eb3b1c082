// SPDX-License-Identifier: MIT
// The parts of the retrieved messages, kept by the window while it is open: one entry per
// (part number, row of the header list), growing with both.
#pragma once

#include <string>
#include <vector>

namespace skarvel {

struct PartEntry {
  std::string Message;
  std::string Content;
  std::string FileName;
  int PartCount = 0;  // kept in the entry of part number 1 of each row
};

class PartTable {
 public:
  // The entry of part `n` of row `row` (both at least 0), made when missing.
  PartEntry& At(int n, int row);
  // The entry, or an empty one when it was never made.
  [[nodiscard]] const PartEntry& Get(int n, int row) const;

 private:
  std::vector<std::vector<PartEntry>> rows_;  // [row][part number]
};

}  // namespace skarvel
