// SPDX-License-Identifier: MIT
#include "client/FrmLumaret.h"

#include <QCloseEvent>
#include <QFile>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QResizeEvent>

#include <optional>

#include "client/ControlRecord.h"
#include "client/Display.h"
#include "client/RowDelegate.h"
#include "platform/Registry.h"
#include "ui_FrmLumaret.h"

// The resources sit in a static library; naming them here keeps the linker from leaving them out.
static void InitWindowResources() { Q_INIT_RESOURCE(skarvel); }

namespace skarvel {

using platform::Variant;
using platform::VarType;

namespace {

// Shown as a results row in place of sending RETR or DELE whenever MessageNumber rejects the text
// in Text1.
const QString kBadMessageNumber =
    QStringLiteral("ERR: The message number must be a whole number from -32768 to 32767");

// The control takes its strings as bytes, so typed text goes over as UTF-8.
std::string Bytes(const QString& text) { return text.toUtf8().toStdString(); }

// The event's argument `i` as a string, or an empty string when the event has fewer arguments or
// the argument does not convert.
std::string StringArg(std::span<Variant> args, std::size_t i) {
  Variant out;
  if (i >= args.size() || platform::Failed(platform::ChangeType(args[i], VarType::String, out))) {
    return {};
  }
  return out.AsString();
}

// The event's argument `i` as a long, or 0 when the event has fewer arguments or the argument does
// not convert.
long NumberArg(std::span<Variant> args, std::size_t i) {
  Variant out;
  if (i >= args.size() || platform::Failed(platform::ChangeType(args[i], VarType::Long, out))) {
    return 0;
  }
  return out.AsLong();
}

// A whole number from -32768 to 32767, blanks around it allowed.
std::optional<std::int16_t> MessageNumber(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  for (qsizetype i = 0; i < t.size(); ++i) {
    const QChar c = t[i];
    // A sign counts only as the first character and only with a digit after it, so "+5" and "-7"
    // pass while "-" alone or "5-" fail.
    const bool sign = i == 0 && (c == u'-' || c == u'+') && t.size() > 1;
    // Any blank or other character inside the number rejects it: "1 2" yields nullopt.
    if (!sign && (c < u'0' || c > u'9')) return std::nullopt;
  }
  bool ok = false;
  const int value = t.toInt(&ok, 10);
  // toInt fails on too many digits; the range check then rejects values that fit an int but not 16
  // bits, such as "40000".
  if (!ok || value < -32768 || value > 32767) return std::nullopt;
  return static_cast<std::int16_t>(value);
}

// The captions were measured for a narrower face than today's desktops have; a caption that
// would be cut off gets a font just small enough to show it whole (at most 2 points smaller).
void FitCaption(QLabel* label) {
  QFont font = label->font();
  const int room = label->contentsRect().width();
  // Eight steps of a quarter point each cap the shrink at two points; the loop stops as soon as
  // the caption fits.
  for (int step = 0; step < 8 && QFontMetrics(font).horizontalAdvance(label->text()) > room; ++step) {
    font.setPointSizeF(font.pointSizeF() - 0.25);
  }
  label->setFont(font);
}

}  // namespace

std::string WindowDescription() {
  // Registers the built-in resources before the first read of the window's description.
  InitWindowResources();
  QFile file(QStringLiteral(":/client/FrmLumaret.ui"));
  // An unreadable resource yields an empty description.
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

FrmLumaret::FrmLumaret(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::FrmLumaret>()) {
  ui_->setupUi(this);
  // Taken right after setupUi, while the window still has its designed size, so these become the
  // designed places WindowLayout grows from.
  layout_ = WindowLayout(size(), {ui_->List1->geometry(), ui_->Frame1->geometry(),
                                  ui_->List2->geometry(), ui_->Text2->geometry(),
                                  ui_->Pop3Mail1->geometry()});
  // Saved at 180, 885 twips.
  move(12, 59);
  // Label5 is drawn at 8.25 points whatever size the description gives it.
  QFont bold = ui_->Label5->font();
  bold.setPointSizeF(8.25);
  ui_->Label5->setFont(bold);
  for (QLabel* caption : {ui_->Label1, ui_->Label2, ui_->Label3, ui_->Label4}) FitCaption(caption);
  for (QListWidget* list : {ui_->List1, ui_->List2}) {
    // Each delegate is parented to its list and so goes away with it.
    list->setItemDelegate(new RowDelegate(list));
  }
  // With Tab moving focus, the event filter installed next is the only way to type a tab into the
  // pane.
  ui_->Text2->setTabChangesFocus(true);
  ui_->Text2->installEventFilter(this);
  ui_->TextName->setFocus();

  connect(ui_->TextPass, &QLineEdit::textChanged, this, [this] { TextPass_Change(); });
  connect(ui_->Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
  connect(ui_->Command2, &QPushButton::clicked, this, [this] { Command2_Click(); });
  connect(ui_->Command3, &QPushButton::clicked, this, [this] { Command3_Click(); });
  connect(ui_->Command4, &QPushButton::clicked, this, [this] { Command4_Click(); });
  connect(ui_->Command5, &QPushButton::clicked, this, [this] { Command5_Click(); });
  connect(ui_->Command6, &QPushButton::clicked, this, [this] { Command6_Click(); });
  // A change of the selected row, by the user or by the window, counts as a click.
  connect(ui_->List1, &QListWidget::currentRowChanged, this, [this] { List1_Click(); });
  // Set before the control is created, so events raised while CreateControl runs already reach
  // Pop3Mail1_Event.
  ui_->Pop3Mail1->SetEventHandler(
      [this](std::string_view event, std::span<Variant> args) { Pop3Mail1_Event(event, args); });
  Form_Load();
}

// The control is released before ui_ destroys the widgets the event handler writes to.
FrmLumaret::~FrmLumaret() { ui_->Pop3Mail1->Release(); }

platform::HResult FrmLumaret::CreateControl(std::string& why) {
  // The record is looked up in the built-in description under the control widget's own object
  // name.
  const std::optional<ControlRecord> record =
      ReadControlRecord(WindowDescription(), ui_->Pop3Mail1->objectName().toStdString());
  if (!record) {
    why = "the window's description holds no valid record of Pop3Mail1";
    return platform::E_FAIL;
  }
  const platform::HResult hr = ui_->Pop3Mail1->Create(*record);
  if (platform::Failed(hr)) {
    // The message names the control, the registry that was searched and the result code, so a
    // missing registration can be told from a failed creation.
    why = "cannot create " + record->progId + " " + record->clsid.ToString() +
          " through the registry " + platform::DescribeRegistrySearch() + ": " +
          platform::DescribeResult(hr);
  }
  return hr;
}

ControlSite& FrmLumaret::Pop3Mail1() { return *ui_->Pop3Mail1; }

void FrmLumaret::Open() {
  showMaximized();
  activateWindow();
}

// The base handler runs first, then the growing controls are placed for the new size.
void FrmLumaret::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Arrange();
}

void FrmLumaret::Arrange() {
  // The control's current size is passed so the picture keeps its place at the pane's right even
  // after the control has resized itself.
  const GrowingPlaces p = layout_.For(size(), ui_->Pop3Mail1->size());
  ui_->List1->setGeometry(p.list1);
  ui_->Frame1->setGeometry(p.frame1);
  ui_->List2->setGeometry(p.list2);
  ui_->Text2->setGeometry(p.text2);
  ui_->Pop3Mail1->move(p.control.topLeft());
}

bool FrmLumaret::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->Text2 && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Only Ctrl with no other modifier counts; returning true keeps the key from moving the focus
    // on.
    if (key->key() == Qt::Key_Tab && key->modifiers() == Qt::ControlModifier) {
      ui_->Text2->insertPlainText(QStringLiteral("\t"));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FrmLumaret::closeEvent(QCloseEvent* event) {
  // Released here as well as in the destructor, while the widgets still stand, so the connection
  // ends at close.
  ui_->Pop3Mail1->Release();
  QWidget::closeEvent(event);
}

void FrmLumaret::Form_Load() { ui_->Label5->setText(QStringLiteral("Bytes Received ")); }

void FrmLumaret::TextPass_Change() {
  if (passwordMasked_) return;  // the mask stays "*" from the first change on
  passwordMasked_ = true;
  ui_->TextPass->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  ui_->TextPass->setEchoMode(QLineEdit::Password);
}

void FrmLumaret::Command1_Click() {
  // The results of the three property sets are not checked; PopConnect is called in any case.
  ControlSite& control = *ui_->Pop3Mail1;
  (void)control.Set("User", Variant::String(Bytes(ui_->TextName->text())));
  (void)control.Set("Password", Variant::String(Bytes(ui_->TextPass->text())));
  (void)control.Set("PopServer", Variant::String(Bytes(ui_->TextPopServer->text())));
  (void)control.Call("PopConnect");
}

void FrmLumaret::Command2_Click() { (void)ui_->Pop3Mail1->Call("CloseConnection"); }

// STAT and LIST take no message number; 0 fills the argument.
void FrmLumaret::Command3_Click() { SendCommand("STAT", 0); }

void FrmLumaret::Command4_Click() { SendCommand("LIST", 0); }

void FrmLumaret::Command5_Click() { CommandWithMessageNumber("RETR"); }

void FrmLumaret::Command6_Click() { CommandWithMessageNumber("DELE"); }

void FrmLumaret::CommandWithMessageNumber(std::string_view command) {
  const std::optional<std::int16_t> number = MessageNumber(ui_->Text1->text());
  if (!number) {
    AddResultRow(kBadMessageNumber);
    return;
  }
  SendCommand(command, *number);
}

void FrmLumaret::SendCommand(std::string_view command, std::int16_t number) {
  ControlSite& control = *ui_->Pop3Mail1;
  // The command codes are the constants the control's type library declares.
  const std::optional<std::int32_t> code = control.Constant(command);
  // A name the type library does not declare sends nothing and adds no row.
  if (!code) return;
  (void)control.Call("Command", {Variant::Long(*code), Variant::Integer(number)});
}

void FrmLumaret::List1_Click() {
  ui_->Text2->clear();
  const int r = ui_->List1->currentRow();
  // -1 means no row is selected; the pane stays cleared.
  if (r < 0) return;
  // The count lives in part 1's entry; a row that never got a part reads an empty entry, so c is 0
  // and the pane stays empty.
  const int c = PartTable_.Get(1, r).PartCount;
  QString pane;
  // Parts are numbered from 1, as the control numbers them in MailMessageBody.
  for (int i = 1; i <= c; ++i) {
    const PartEntry& part = PartTable_.Get(i, r);
    pane += QStringLiteral("Message N ") + QString::number(i) + QStringLiteral("\r\n") +
            DecodeForDisplay(part.Content) + DecodeForDisplay(part.FileName) +
            QStringLiteral("\r\n\r\n") + DecodeForDisplay(part.Message) + QStringLiteral("\r\n");
  }
  ui_->Text2->setPlainText(pane);
}

void FrmLumaret::AddResultRow(const QString& row) {
  ui_->List2->addItem(row);
  // Keeps the newest result in view.
  ui_->List2->scrollToItem(ui_->List2->item(ui_->List2->count() - 1));
}

// Events are matched by name; an event not named here is ignored, and missing arguments arrive as
// empty strings or 0.
void FrmLumaret::Pop3Mail1_Event(std::string_view event, std::span<Variant> args) {
  if (event == "Error") {
    Pop3Mail1_Error(StringArg(args, 0));
  } else if (event == "PopMessage") {
    Pop3Mail1_PopMessage(StringArg(args, 0), NumberArg(args, 1), NumberArg(args, 2));
  } else if (event == "MailMessageHeader") {
    Pop3Mail1_MailMessageHeader(StringArg(args, 0), StringArg(args, 1), StringArg(args, 2),
                                StringArg(args, 3), StringArg(args, 4));
  } else if (event == "MailMessageBody") {
    Pop3Mail1_MailMessageBody(StringArg(args, 0), StringArg(args, 1), StringArg(args, 2),
                              NumberArg(args, 3));
  } else if (event == "ReceiveMeter") {
    Pop3Mail1_ReceiveMeter(NumberArg(args, 0));
  }
}

void FrmLumaret::Pop3Mail1_Error(const std::string& ErrorStr) {
  AddResultRow(QStringLiteral("ERR: ") + DecodeForDisplay(ErrorStr));
}

void FrmLumaret::Pop3Mail1_PopMessage(const std::string& Msg, long Number, long Size) {
  AddResultRow(QStringLiteral("MSG :") + DecodeForDisplay(Msg) + QStringLiteral("  Number: ") +
               QString::number(Number) + QStringLiteral("  Size: ") + QString::number(Size));
}

void FrmLumaret::Pop3Mail1_MailMessageHeader(const std::string& From, const std::string& Sender,
                                             const std::string& Dest,
                                             const std::string& MailDate,
                                             const std::string& Subject) {
  ui_->List1->addItem(QStringLiteral("From: ") + DecodeForDisplay(From) +
                      QStringLiteral(" Sender: ") + DecodeForDisplay(Sender) +
                      QStringLiteral(" To: ") + DecodeForDisplay(Dest) +
                      QStringLiteral(" Date: ") + DecodeForDisplay(MailDate) +
                      QStringLiteral(" Subject: ") + DecodeForDisplay(Subject));
  // The new row is selected, so the parts that follow are filed under it; selecting it
  // rebuilds the pane.
  ui_->List1->setCurrentRow(ui_->List1->count() - 1);
}

void FrmLumaret::Pop3Mail1_MailMessageBody(const std::string& Content, const std::string& Message,
                                           const std::string& FileName, long MailCounter) {
  // Parts are filed under the selected row, which the last MailMessageHeader made current.
  const int r = ui_->List1->currentRow();
  if (r < 0 || MailCounter < 0) return;  // no row to file it under
  const int n = static_cast<int>(MailCounter);
  // For example, after a header lands on row 2, a body with MailCounter 1 fills entry (1, 2) and
  // sets row 2's count to 1; a second with MailCounter 2 fills (2, 2) and sets the count to 2. A
  // repeated MailCounter overwrites its entry yet still raises the count.
  PartEntry& part = PartTable_.At(n, r);
  part.Message = Message;
  part.Content = Content;
  part.FileName = FileName;
  PartTable_.At(1, r).PartCount += 1;
  // Rebuilds the pane so the new part shows at once.
  List1_Click();
}

void FrmLumaret::Pop3Mail1_ReceiveMeter(long BytesReceived) {
  // The label's text is replaced on each event, so it shows only the latest count.
  ui_->Label5->setText(QStringLiteral("Bytes Received ") + QString::number(BytesReceived));
}

}  // namespace skarvel
