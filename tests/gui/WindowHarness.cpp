// SPDX-License-Identifier: MIT
#include "tests/gui/WindowHarness.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

namespace gui {

// done is tested before any waiting, so a condition that already holds returns true at once.
bool RunUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() >= ms) return false;
    // Each pass handles events for at most 20 ms, so the deadline is checked at least that often.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

ScriptedPeer::ScriptedPeer() {
  // Port 0 lets the system pick a free loopback port, which Port() then reports.
  EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
  replies_["QUIT"] = "+OK Bye\r\n";
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    // Each new connection replaces the previous socket and discards any partial input left from
    // it, so only the latest client is answered.
    socket_.reset(server_.nextPendingConnection());
    pending_.clear();
    QObject::connect(socket_.get(), &QTcpSocket::readyRead, [this] { Read(); });
    socket_->write("+OK ready\r\n");
  });
}

bool ScriptedPeer::Got(const std::string& line) const {
  for (const auto& l : lines_)
    if (l == line) return true;
  return false;
}

void ScriptedPeer::Read() {
  pending_ += socket_->readAll().toStdString();
  // This loop answers every complete CR LF line in the buffer and keeps a trailing partial line
  // for the next read. For example, "STAT\r\nLI" answers STAT and leaves "LI" waiting.
  for (std::size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    lines_.push_back(line);
    const std::string verb = line.substr(0, line.find(' '));
    std::string reply;
    // A reply scripted for the exact whole line takes precedence over the verb defaults, so a
    // scripted "USER bob" overrides the generic USER answer.
    if (const auto it = replies_.find(line); it != replies_.end()) {
      reply = it->second;
    } else if (verb == "USER") {
      reply = "+OK\r\n";
    } else if (verb == "PASS") {
      reply = "+OK Logged in.\r\n";
    } else {
      reply = "-ERR not scripted\r\n";
    }
    socket_->write(reply.data(), static_cast<qint64>(reply.size()));
  }
}

Window::Window() : frm_(std::make_unique<skarvel::FrmLumaret>()) {
  std::string why;
  EXPECT_EQ(frm_->CreateControl(why), platform::S_OK) << why;
  frm_->Open();
}

Window::~Window() = default;

bool Window::ShowAt(QSize size) {
  frm_->showNormal();
  frm_->resize(size);
  // Showing and resizing take effect through queued events, so this waits until the window is both
  // unmaximised and at the requested size.
  return RunUntil([&] { return !frm_->isMaximized() && frm_->size() == size; }, 5000);
}

bool Window::Activate() {
  frm_->activateWindow();
  return QTest::qWaitForWindowActive(frm_.get());
}

void Window::Connect(int port, const QString& user, const QString& password) {
  Get<QLineEdit>("TextName")->setText(user);
  Get<QLineEdit>("TextPass")->setText(password);
  Get<QLineEdit>("TextPopServer")->setText("127.0.0.1");
  ASSERT_EQ(frm_->Pop3Mail1().Set("PopPort", platform::Variant::Long(port)), platform::S_OK);
  Click("Command1");
}

bool Window::Retrieve(int n, int ms) {
  // The row count is taken before the click, so only a newly added row ends the wait.
  const int rows = List1()->count();
  Get<QLineEdit>("Text1")->setText(QString::number(n));
  Click("Command5");
  return RunUntil([&] { return List1()->count() > rows; }, ms);
}

std::vector<std::string> Window::Rows(QListWidget* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->count(); ++i) out.push_back(list->item(i)->text().toStdString());
  return out;
}

std::vector<std::string> Window::PaneLines() {
  std::vector<std::string> out;
  for (const QString& line : Text2()->toPlainText().split(u'\n')) out.push_back(line.toStdString());
  return out;
}

}  // namespace gui
