// SPDX-License-Identifier: MIT
// automate [SCRIPT]: runs a script of commands on automation controls and prints what they do.
#include <cstring>
#include <fstream>
#include <iostream>

#include "tools/automate/EventLoop.h"
#include "tools/automate/Interpreter.h"

#ifdef _WIN32
// Controls come from the Windows registry and run on the thread's message loop.
#include "tools/automate/ComControl.h"
#include "tools/automate/WinEventLoop.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#else
#include <unistd.h>

#include <QApplication>

#include "platform/Registry.h"
#endif

namespace {

#ifdef _WIN32
// The text is spliced between the two raw strings of kUsage by literal concatenation, one version
// per platform.
#define AUTOMATE_REGISTRY_TEXT \
  "Controls are created through COM by programmatic identifier, as registered with\n" \
  "regsvr32, in this thread's single-threaded apartment.\n"
#else
#define AUTOMATE_REGISTRY_TEXT \
  "Controls are found in the user's registry ($AUTOMATION_REGISTRY, else the user's own), then\n" \
  "in the system registry of the installation (regctl --help tells where).\n"
#endif

constexpr const char* kUsage = R"(usage: automate [--brief] [SCRIPT]
       automate --help | --version

Runs the commands of SCRIPT (or standard input), one per line, on automation controls and
prints a transcript of what they do. Blank lines are skipped, and so is everything from a #
at the start of a line or after a blank (outside a string).

  create PROGID                    create and site a new control (Pop3Mail1, Pop3Mail2, ...)
  load PROGID [NAME=LITERAL ...]   create a control restored from those saved values
  set NAME LITERAL                 set a property
  get NAME                         print a property
  call NAME [LITERAL ...]          call a method; prints its result when it has one
  save [INSTANCE]                  print what the control saves
  resize [INSTANCE] W H            resize the control to W x H twips; prints its extent
  pump MS                          run the message loop for MS milliseconds
  wait EVENT[|EVENT...] [MS]       run the loop until one of the events is raised
                                   (default 10000 ms); prints "timeout ..." when none is;
                                   returns at once when one was raised since the last
                                   wait or call began (a call's refusal, say)
  destroy [INSTANCE]               destroy the control

NAME may carry the instance (Pop3Mail2.User); without one it means the most recently created
control. Literals: 123, -5 (Long), "text" with \r \n \t \\ \" \xHH (String), True, False.
)" AUTOMATE_REGISTRY_TEXT R"(--brief prints each String event argument longer than 64 bytes as <LENGTH bytes sum HEX>, a
64-bit checksum.
Without a display (Qt's minimal platform; under Wine, no DISPLAY or the null driver), a
window a method shows modally (ShowAbout) is closed again at once, and a line says so.
Output: one line per event (Pop3Mail1_Error("Not Connected")), per result (Pop3Mail1.User =
"alice"), per property-change notice (Pop3Mail1 changed User), and "error: line N: ..." for a
line that failed. Strings are quoted, with \r \n \t \\ \" and \xHH for other bytes.
Exit status: 1 when an error or a time-out was printed, 2 on a usage error or a script that
cannot be opened, else 0.
)";

}  // namespace

int main(int argc, char** argv) {
  // --help and --version are recognised only as the sole argument.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 2 && !std::strcmp(argv[1], "--version")) {
    std::cout << "automate (Mirvo) " MIRVO_VERSION "\n";
    return 0;
  }
  // --brief is recognised only as the first argument.
  const bool brief = argc > 1 && !std::strcmp(argv[1], "--brief");
  if (brief) {
    // The transcript goes through the stream's own buffer, not C's.
    std::ios::sync_with_stdio(false);
    // The program name moves into argv[1] and argv advances past the old argv[0], so the checks
    // below and QApplication see the arguments as if --brief had never been given.
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  // More than one script is a usage error, exit status 2.
  if (argc > 2) {
    std::cerr << "automate: one SCRIPT at most, not also " << argv[2] << '\n' << kUsage;
    return 2;
  }
  // A script whose name starts with "-" is given as ./-name.
  if (argc == 2 && argv[1][0] == '-' && argv[1][1] != '\0') {
    std::cerr << "automate: unknown option " << argv[1] << '\n' << kUsage;
    return 2;
  }
  // Stays unopened when the commands come from standard input.
  std::ifstream file;
  if (argc == 2) {
    file.open(argv[1]);
    if (!file) {
      std::cerr << "automate: cannot open " << argv[1] << '\n';
      return 2;
    }
  }
#ifdef _WIN32
  // The transcript is the same bytes as on Linux: lines end in \n alone.
  _setmode(_fileno(stdout), _O_BINARY);
  // Controls belong to the single-threaded apartment that creates them; their events come
  // from this thread's message loop.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::cerr << "automate: cannot enter a single-threaded apartment\n";
    return 2;
  }
  // Declared outside the block so that the interpreter and the loop are destroyed, finishing the
  // script, before CoUninitialize runs. The interpreter is declared after the loop, so it goes
  // first, as its constructor requires.
  int status = 0;
  {
    // The prompt is written only when a person is typing at the console.
    if (argc == 1 && _isatty(_fileno(stdin)))
      std::cerr << "automate: reading commands from standard input, one per line; end with "
                   "Ctrl-Z (automate --help lists them)\n";
    automate::WinEventLoop loop;
    automate::Interpreter interpreter(std::cout, automate::CreateComControl, loop);
    interpreter.SetBrief(brief);
    interpreter.SetRegistryPath(automate::DescribeComRegistry());
    interpreter.Run(argc == 2 ? static_cast<std::istream&>(file) : std::cin);
    status = interpreter.ExitStatus();
  }
  std::cout.flush();
  CoUninitialize();
  return status;
#else
  // Runs before QApplication is constructed, because the platform variable it sets is read at
  // construction.
  automate::PrepareQtProcess();
  // Only the program name reaches Qt, so a script name is never parsed as a Qt option. qtArgc must
  // outlive app, which keeps a reference to it.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  if (argc == 1 && isatty(STDIN_FILENO))
    std::cerr << "automate: reading commands from standard input, one per line; end with "
                 "Ctrl-D (automate --help lists them)\n";
  automate::QtEventLoop loop;
  automate::Interpreter interpreter(std::cout, automate::CreateRegisteredControl, loop);
  interpreter.SetBrief(brief);
  // A failed create names where it looked: the user's registry, then the system registry.
  interpreter.SetRegistryPath(platform::DescribeRegistrySearch());
  interpreter.Run(argc == 2 ? static_cast<std::istream&>(file) : std::cin);
  // On return, the interpreter is destroyed before the loop, the reverse of their declaration.
  return interpreter.ExitStatus();
#endif
}
