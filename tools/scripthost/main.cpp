// SPDX-License-Identifier: MIT
// mirvo-script: runs a VBScript with controls whose events call its Subs.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/scripthost/ScriptHost.h"

#include <objbase.h>

namespace {

// Printed by --help and after every usage error; the exit statuses it lists match Usage's 2 and
// kTimedOut's 3.
constexpr const char* kUsage = R"(usage: mirvo-script [--object NAME=PROGID ...] [--timeout SECONDS] SCRIPT [ARG ...]
       mirvo-script --help | --version

Runs SCRIPT (VBScript, UTF-8 or the system's code page) in this thread's single-threaded
apartment, then the thread's message loop until the script calls Host.Quit or SECONDS have
passed (default 60).

  --object NAME=PROGID   create the object PROGID before the script runs and name it NAME
                         in the script; its events call the script's Sub NAME_EVENT(...)
  --timeout SECONDS      how long the message loop runs at most
  --language NAME        another Active Scripting engine than VBScript

The script also has Host: Host.Echo ARG... prints the arguments on one line;
Host.Quit [CODE] ends the script with that exit status; Host.Argument(I) is the I-th ARG
(from 0), Host.ArgumentCount their number; Host.Environment(NAME) an environment variable.
A script error is printed as SCRIPT(LINE, COLUMN): DESCRIPTION and ends the script.
Exit status: Host.Quit's code, 1 after a script error, 2 on a usage error, 3 when the time
ran out.
)";

// Option names are matched exactly, with case.
bool Equals(const wchar_t* a, const wchar_t* b) { return lstrcmpW(a, b) == 0; }

std::string Utf8(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The script's text: UTF-8 (a byte-order mark is skipped), else the system's code page.
bool Decode(std::string bytes, std::wstring& text) {
  // A byte-order mark is removed first so it does not end up as a character in the script.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  if (bytes.empty()) {
    text.clear();
    return true;
  }
  UINT page = CP_UTF8;
  // MB_ERR_INVALID_CHARS makes any invalid UTF-8 return 0, which chooses the system code page for
  // the whole file.
  int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
  if (n == 0) {
    page = CP_ACP;
    n = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  }
  // Reached when even the system code page cannot convert the bytes.
  if (n == 0) return false;
  text.assign(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  return true;
}

// Every usage error exits with status 2, after the reason and the full usage text.
int Usage(const std::string& why) {
  std::cerr << "mirvo-script: " << why << '\n' << kUsage;
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Binary mode keeps "\n" from becoming "\r\n", so Echo's lines reach stdout unchanged.
  _setmode(_fileno(stdout), _O_BINARY);
  scripthost::Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const wchar_t* a = argv[i];
    if (Equals(a, L"--help") || Equals(a, L"-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (Equals(a, L"--version")) {
      std::cout << "mirvo-script (Mirvo) " MIRVO_VERSION "\n";
      return 0;
    }
    if (Equals(a, L"--object") || Equals(a, L"--timeout") || Equals(a, L"--language")) {
      if (i + 1 >= argc) return Usage(Utf8(a) + " needs a value");
      const std::wstring value = argv[++i];
      if (Equals(a, L"--object")) {
        const auto eq = value.find(L'=');
        // Rejects an empty name ("=X"), a missing '=' ("X") and an empty ProgID ("X="); only the
        // first '=' splits, so a ProgID may contain more.
        if (eq == 0 || eq == std::wstring::npos || eq + 1 == value.size())
          return Usage("--object takes NAME=PROGID, not " + Utf8(value));
        options.objects.emplace_back(value.substr(0, eq), value.substr(eq + 1));
      } else if (Equals(a, L"--language")) {
        options.language = value;
      } else {
        wchar_t* end = nullptr;
        const long seconds = wcstol(value.c_str(), &end, 10);
        // `*end` rejects trailing text such as "5s"; the 86400 limit keeps seconds * 1000, at most
        // 86,400,000, within an int.
        if (value.empty() || *end || seconds < 0 || seconds > 86400)
          return Usage("--timeout takes whole seconds (0 to 86400), not " + Utf8(value));
        options.timeoutMs = static_cast<int>(seconds * 1000);
      }
      continue;
    }
    // A lone "-" is not an option and is taken as the script name.
    if (a[0] == L'-' && a[1] != L'\0') return Usage("unknown option " + Utf8(a));
    break;
  }
  if (i >= argc) return Usage("no SCRIPT");
  options.scriptName = argv[i];
  // Everything after the script's name goes to the script, even words that begin with a dash.
  for (int k = i + 1; k < argc; ++k) options.arguments.emplace_back(argv[k]);

  // Read as bytes so that Decode, not the stream, handles the encoding and line ends.
  std::ifstream file(argv[i], std::ios::binary);
  if (!file) {
    std::cerr << "mirvo-script: cannot open " << Utf8(argv[i]) << '\n';
    return 2;
  }
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!Decode(std::move(bytes), options.code)) {
    std::cerr << "mirvo-script: cannot read " << Utf8(argv[i]) << " as text\n";
    return 2;
  }
  // Objects belong to the single-threaded apartment that creates them; their events come
  // from this thread's message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::cerr << "mirvo-script: cannot enter a single-threaded apartment\n";
    return 1;
  }
  int status = 0;
  {
    // The host lives in its own block so it is gone before the apartment is left.
    scripthost::ScriptHost host(std::cout, std::cerr);
    status = host.Run(options);
  }
  CoUninitialize();
  return status;
}
