// SPDX-License-Identifier: MIT
// A very small check harness for the Windows test programs (no GoogleTest for mingw here):
// CHECK records a failure with its place and goes on; main returns the failure count.
#pragma once

#include <cstdio>
#include <string>

namespace com_check {

inline int& Failures() {
  static int n = 0;
  return n;
}
inline std::string& Scope() {
  static std::string s;
  return s;
}

struct Scoped {
  explicit Scoped(std::string name) : saved(Scope()) { Scope() = saved + "[" + name + "] "; }
  ~Scoped() { Scope() = saved; }
  std::string saved;
};

inline bool Check(bool ok, const char* what, const char* file, int line) {
  if (!ok) {
    ++Failures();
    std::printf("FAIL %s:%d: %s%s\n", file, line, Scope().c_str(), what);
    std::fflush(stdout);
  }
  return ok;
}

}  // namespace com_check

#define CHECK(cond) ::com_check::Check((cond), #cond, __FILE__, __LINE__)
#define CHECK_HR(expected, expr)                                                            \
  do {                                                                                      \
    const long check_hr_ = static_cast<long>(expr);                                         \
    if (!::com_check::Check(check_hr_ == static_cast<long>(expected), #expr " == " #expected, \
                            __FILE__, __LINE__)) {                                          \
      std::printf("     got 0x%08lx\n", static_cast<unsigned long>(check_hr_));           \
    }                                                                                       \
  } while (0)
#define SCOPE(name) ::com_check::Scoped scoped_##__LINE__(name)
