// skarvel [--pop-port N]: the desktop window that hosts the Mirvo.Pop3Mail control.
#include <QAbstractSocket>
#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/FrmLumaret.h"

namespace {

constexpr const char* kUsage = R"(usage: skarvel [--pop-port N]

Opens the Lumaret window, which hosts the Mirvo.Pop3Mail control: type the account name, the
password and the POP3 server, press Connect, then STAT, LIST, RETR and DELE (RETR and DELE
take the message number in the small box), and Close.

  --pop-port N   connect to port N (1 to 65535) of the server; without it the control's own
                 default applies (110, the POP3 port)
  --help         show this text
  --version      show the version

The control is found through the registry at $AUTOMATION_REGISTRY, else the user's own
registry (register it with: regctl register PATH/libmirvo.so).
)";

bool Unset(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v;
}

// How long connections the control closed with the window may take to hand over their last
// line (QUIT) once the window has gone.
constexpr int kGoodbyeMs = 2000;

}  // namespace

int main(int argc, char** argv) {
  long popPort = 0;
  std::vector<char*> qtArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "skarvel (Mirvo) " MIRVO_VERSION "\n";
      return 0;
    }
    if (arg == "--pop-port") {
      char* end = nullptr;
      popPort = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
      if (i + 1 >= argc || *argv[i + 1] == '\0' || *end != '\0' || popPort < 1 || popPort > 65535) {
        std::cerr << "skarvel: --pop-port needs a port number from 1 to 65535\n" << kUsage;
        return 2;
      }
      ++i;
      continue;
    }
    qtArgs.push_back(argv[i]);  // options of Qt itself, such as -platform
  }
  if (Unset("DISPLAY") && Unset("WAYLAND_DISPLAY") && Unset("QT_QPA_PLATFORM")) {
    std::cerr << "skarvel: no display (DISPLAY is not set). Run it on a desktop, under Xvfb "
                 "(xvfb-run skarvel), or with QT_QPA_PLATFORM=offscreen.\n";
    return 1;
  }
  int qtArgc = static_cast<int>(qtArgs.size());
  QApplication app(qtArgc, qtArgs.data());
  if (qtArgc > 1) {
    std::cerr << "skarvel: unknown argument " << qtArgs[1] << '\n' << kUsage;
    return 2;
  }

  int status = 0;
  {
    skarvel::FrmLumaret window;
    std::string why;
    if (platform::Failed(window.CreateControl(why))) {
      std::cerr << "skarvel: " << why << '\n';
      return 1;
    }
    if (popPort != 0) {
      const auto port = static_cast<std::int32_t>(popPort);
      (void)window.Pop3Mail1().Set("PopPort", platform::Variant::Long(port));
    }
    window.Open();
    status = QApplication::exec();
  }
  QElapsedTimer clock;
  clock.start();
  while (!app.findChildren<QAbstractSocket*>().isEmpty() && clock.elapsed() < kGoodbyeMs) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return status;
}
