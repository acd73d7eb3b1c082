// SPDX-License-Identifier: MIT
// skarvel [options]: the desktop window that hosts the Mirvo.Pop3Mail control.
#include <QAbstractSocket>
#include <QApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <iostream>
#include <string>

#include "client/FrmLumaret.h"
#include "client/Options.h"

namespace {

// True when the variable is absent or set to an empty string, so DISPLAY="" counts as no display.
bool Unset(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v;
}

// How long connections the control closed with the window may take to hand over their last
// line (QUIT) once the window has gone.
constexpr int kGoodbyeMs = 2000;

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  std::optional<skarvel::Options> options = skarvel::ParseOptions(argc, argv, error);
  // Usage mistakes exit with 2 and runtime failures with 1; ParseOptions fills error only on
  // failure.
  if (!options) {
    std::cerr << "skarvel: " << error << " (see skarvel --help)\n";
    return 2;
  }
  if (options->help) {
    std::cout << skarvel::kUsage;
    return 0;
  }
  if (options->version) {
    std::cout << "skarvel (Mirvo) " MIRVO_VERSION "\n";
    return 0;
  }
  // The start is refused only when all three are unset or empty; any one of them lets Qt pick a
  // platform.
  if (Unset("DISPLAY") && Unset("WAYLAND_DISPLAY") && Unset("QT_QPA_PLATFORM")) {
    std::cerr << "skarvel: no display (DISPLAY is not set). Run it on a desktop, under Xvfb "
                 "(xvfb-run skarvel), or with QT_QPA_PLATFORM=offscreen.\n";
    return 1;
  }
  // QApplication strips the arguments it recognises from argc and argv and lowers qtArgc, so
  // anything left after argv[0] is an argument neither parser knows. Qt keeps argc and argv by
  // reference, so options must outlive app.
  int qtArgc = static_cast<int>(options->rest.size());
  QApplication app(qtArgc, options->rest.data());
  if (qtArgc > 1) {
    std::cerr << "skarvel: unknown argument " << options->rest[1] << " (see skarvel --help)\n";
    return 2;
  }

  int status = 0;
  {
    // The inner block destroys the window, and with it the control, before the wait below. This is
    // what lets the control's connections send their QUIT once the window has gone.
    skarvel::FrmLumaret window;
    std::string why;
    if (platform::Failed(window.CreateControl(why))) {
      std::cerr << "skarvel: " << why << '\n';
      return 1;
    }
    if (const platform::HResult hr = skarvel::ApplyOptions(*options, window.Pop3Mail1());
        platform::Failed(hr)) {
      std::cerr << "skarvel: the control refused the connection settings: "
                << platform::DescribeResult(hr) << '\n';
      return 1;
    }
    window.Open();
    status = QApplication::exec();
  }
  QElapsedTimer clock;
  clock.start();
  // Polls while any QAbstractSocket is still among the application's children, for at most
  // kGoodbyeMs. Each pass waits up to 50 ms for events, so the loop ends about 2000 ms in at the
  // latest.
  while (!app.findChildren<QAbstractSocket*>().isEmpty() && clock.elapsed() < kGoodbyeMs) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return status;
}
