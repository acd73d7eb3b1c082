// SPDX-License-Identifier: MIT
// Prints the IDL of one type library description to the file named by its argument (or to
// standard output). Built for the build machine with the description's own sources: the
// compiler is told the description's header (-include) and its function (-DTYPELIB_FUNCTION).
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

#include "tools/typelib-idl/IdlWriter.h"

int main(int argc, char** argv) {
  try {
    const std::string idl = typelib_idl::WriteIdl(TYPELIB_FUNCTION());
    if (argc < 2) {
      std::cout << idl;
      return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << idl;
    out.close();
    if (!out) {
      std::cerr << "typelib-idl: cannot write " << argv[1] << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "typelib-idl: " << e.what() << "\n";
    return 1;
  }
}
