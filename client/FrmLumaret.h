// SPDX-License-Identifier: MIT
// The Skarvel window: account fields, command buttons, the results list, the list of
// retrieved message headers and the pane with the parts of the selected message, driving the
// Pop3Mail control placed on it.
#pragma once

#include <QWidget>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/ControlSite.h"
#include "client/PartTable.h"
#include "client/WindowLayout.h"
#include "platform/Com.h"
#include "platform/Variant.h"

namespace Ui {
class FrmLumaret;
}

namespace skarvel {

// The window's description, as built into the program (a Qt Designer .ui file).
[[nodiscard]] std::string WindowDescription();

class FrmLumaret final : public QWidget {
 public:
  explicit FrmLumaret(QWidget* parent = nullptr);
  ~FrmLumaret() override;

  // Creates the control recorded in the window's description through the registry. On
  // failure the window has no control and `why` says what went wrong.
  [[nodiscard]] platform::HResult CreateControl(std::string& why);
  [[nodiscard]] ControlSite& Pop3Mail1();
  // Shows the window as it opens: maximised, the name field holding the focus.
  void Open();

 protected:
  // A larger window widens and heightens the lists and the pane (WindowLayout).
  void resizeEvent(QResizeEvent* event) override;
  // Ctrl+Tab types a tab into the pane, where Tab moves on to the next control.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Closing the window lets the control end its connection; nothing it raises meanwhile
  // reaches the window.
  void closeEvent(QCloseEvent* event) override;

 private:
  void Form_Load();
  void TextPass_Change();
  void Command1_Click();
  void Command2_Click();
  void Command3_Click();
  void Command4_Click();
  void Command5_Click();
  void Command6_Click();
  void List1_Click();

  void Pop3Mail1_Event(std::string_view event, std::span<platform::Variant> args);
  void Pop3Mail1_Error(const std::string& ErrorStr);
  void Pop3Mail1_PopMessage(const std::string& Msg, long Number, long Size);
  void Pop3Mail1_MailMessageHeader(const std::string& From, const std::string& Sender,
                                   const std::string& Dest, const std::string& MailDate,
                                   const std::string& Subject);
  void Pop3Mail1_MailMessageBody(const std::string& Content, const std::string& Message,
                                 const std::string& FileName, long MailCounter);
  void Pop3Mail1_ReceiveMeter(long BytesReceived);

  // Sends RETR or DELE for the message number in Text1, when it is one.
  void CommandWithMessageNumber(std::string_view command);
  // Calls the control's Command with the code of `command` (STAT, RETR, LIST, DELE).
  void SendCommand(std::string_view command, std::int16_t number);
  void AddResultRow(const QString& row);
  void Arrange();

  std::unique_ptr<Ui::FrmLumaret> ui_;
  WindowLayout layout_;
  PartTable PartTable_;
  bool passwordMasked_ = false;
};

}  // namespace skarvel
