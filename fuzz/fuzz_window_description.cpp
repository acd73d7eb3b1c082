// SPDX-License-Identifier: MIT
// The window description (Qt Designer XML) as the window reads its control's record from it:
// a record it accepts has the class and sizes in range, and their twips do not overflow.
#include <cstdint>
#include <cstdlib>

#include "client/ControlRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = skarvel::ReadControlRecord(
      std::string_view(reinterpret_cast<const char*>(data), size), "Pop3Mail1");
  if (!record) return 0;
  if (record->progId.empty() || record->extentX < 1 || record->extentX > 1000000 ||
      record->extentY < 1 || record->extentY > 1000000)
    std::abort();
  if (skarvel::HimetricToTwips(record->extentX) < 1 || skarvel::HimetricToTwips(record->extentY) < 1)
    std::abort();
  return 0;
}
