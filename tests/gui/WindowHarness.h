// SPDX-License-Identifier: MIT
// The Skarvel window under test: created with its control from the registry, on Qt's
// offscreen platform, with a scripted POP3 peer on loopback to talk to.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/FrmLumaret.h"

namespace gui {

// Runs the event loop until `done` holds or `ms` pass; false on time-out.
bool RunUntil(const std::function<bool()>& done, int ms = 10000);

// A POP3 peer that answers each line the client sends: USER, PASS and QUIT by default, any
// other line (e.g. "STAT", "RETR 2") as scripted. Greets each connection.
class ScriptedPeer {
 public:
  ScriptedPeer();
  [[nodiscard]] int Port() const { return server_.serverPort(); }
  // The reply to the line `line` (without its CR LF).
  void On(const std::string& line, std::string reply) { replies_[line] = std::move(reply); }
  // Every line received so far, without CR LF.
  [[nodiscard]] const std::vector<std::string>& Lines() const { return lines_; }
  [[nodiscard]] bool Got(const std::string& line) const;

 private:
  void Read();
  QTcpServer server_;
  std::unique_ptr<QTcpSocket> socket_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::map<std::string, std::string> replies_;
};

class Window {
 public:
  // Fails the current test when the control cannot be created.
  Window();
  ~Window();

  skarvel::FrmLumaret& Frm() { return *frm_; }
  template <class W>
  W* Get(const char* name) {
    W* w = frm_->findChild<W*>(QString::fromLatin1(name));
    if (!w) ADD_FAILURE_AT(__FILE__, __LINE__) << "no widget " << name;
    return w;
  }
  QListWidget* List1() { return Get<QListWidget>("List1"); }
  QListWidget* List2() { return Get<QListWidget>("List2"); }
  QPlainTextEdit* Text2() { return Get<QPlainTextEdit>("Text2"); }
  void Click(const char* button) { Get<QPushButton>(button)->click(); }

  // Shows the window unmaximised at `size` and waits until it has that size.
  bool ShowAt(QSize size);
  // Makes the window the active one, as a click on it would; false when it does not become so.
  bool Activate();

  // Types the account into the fields, sets the port and clicks Connect.
  void Connect(int port, const QString& user = "alice", const QString& password = "secret");
  // Clicks RETR for message `n` and waits for its header row.
  bool Retrieve(int n, int ms = 10000);

  std::vector<std::string> Rows(QListWidget* list);
  // The pane's text split at its line ends.
  std::vector<std::string> PaneLines();
  // Destroys the window (and its control).
  void Destroy() { frm_.reset(); }

 private:
  std::unique_ptr<skarvel::FrmLumaret> frm_;
};

}  // namespace gui
