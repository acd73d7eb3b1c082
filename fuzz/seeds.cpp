// SPDX-License-Identifier: MIT
// Writes the seeds that come from the code rather than from tests/data: the control's type
// library as its resources hold it.
#include <fstream>

#include "control/TypeLibrary.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream(argv[1], std::ios::binary) << platform::SerializeTypeLib(mirvo::MirvoTypeLib());
  return 0;
}
