// SPDX-License-Identifier: MIT
// The rows of the Skarvel window's lists as a person sees them: one line each however the
// server ended its line, the newest result in sight, and a row cut off at the list's edge
// shown whole as a tool tip; screen readers still get each row's text whole.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocumentFragment>
#include <QToolTip>

#include "client/RowDelegate.h"
#include "tests/gui/WindowHarness.h"

namespace gui {
namespace {

TEST(SkarvelRows, LineEndsAreNotDrawn) {
  struct Case {
    const char* name;
    QString text;
    QString shown;
  };
  const Case cases[] = {
      {"no line end", "MSG :STAT  Number: 2  Size: 320", "MSG :STAT  Number: 2  Size: 320"},
      {"CR LF at the end", "ERR: -ERR no such message\r\n", "ERR: -ERR no such message"},
      {"the line feed as Qt hands it to the drawing", QStringLiteral("ERR: -ERR no\r\u2028"),
       "ERR: -ERR no"},
      {"CR LF inside, blanks after it", "MSG :+OK 1 deleted\r\n  Number: 0  Size: 0",
       "MSG :+OK 1 deleted  Number: 0  Size: 0"},
      {"CR LF between two words", "one\r\ntwo", "one two"},
      {"several line ends in a row", "one\r\n\r\n\ntwo", "one two"},
      {"a lone CR", "one\rtwo\r", "one two"},
      {"a paragraph separator", QStringLiteral("one\u2029"), "one"},
      {"at the start", "\r\nx", "x"},
      {"nothing but line ends", "\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skarvel::OneLine(c.text), c.shown);
  }
}

// The text screen readers get for row `row` of `list`.
QString AccessibleRowText(QListWidget* list, int row) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
  if (!iface || !iface->tableInterface()) return QStringLiteral("<no table interface>");
  QAccessibleInterface* cell = iface->tableInterface()->cellAt(row, 0);
  return cell ? cell->text(QAccessible::Name) : QStringLiteral("<no cell>");
}

QString Shown(QListWidget* list, int row) {
  auto* delegate = qobject_cast<QStyledItemDelegate*>(list->itemDelegate());
  if (!delegate) return QStringLiteral("<not a styled delegate>");
  return delegate->displayText(list->item(row)->data(Qt::DisplayRole), list->locale());
}

TEST(SkarvelRows, EveryResultRowIsOneLineTallAndReadWhole) {
  ScriptedPeer peer;
  peer.On("DELE 1", "+OK message 1 deleted\r\n");
  peer.On("RETR 9", "-ERR no such message\r\n");
  Window w;
  w.Connect(peer.Port());
  QListWidget* list = w.List2();
  ASSERT_TRUE(RunUntil([&] { return list->count() == 1; }));
  w.Get<QLineEdit>("Text1")->setText("1");
  w.Click("Command6");
  ASSERT_TRUE(RunUntil([&] { return list->count() == 2; }));
  w.Get<QLineEdit>("Text1")->setText("9");
  w.Click("Command5");
  ASSERT_TRUE(RunUntil([&] { return list->count() == 3; }));
  // Not connected any more: the control's own refusal.
  w.Click("Command2");
  w.Click("Command3");
  ASSERT_TRUE(RunUntil([&] { return list->count() == 4; }));

  struct Case {
    const char* name;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"the login", "MSG :Connected   Number: -1  Size: -1",
       "MSG :Connected   Number: -1  Size: -1"},
      {"the reply to DELE", "MSG :+OK message 1 deleted\r\n  Number: 0  Size: 0",
       "MSG :+OK message 1 deleted  Number: 0  Size: 0"},
      {"a server's refusal", "ERR: -ERR no such message\r\n", "ERR: -ERR no such message"},
      {"the control's refusal", "ERR: Not Connect", "ERR: Not Connect"},
  };
  const int oneLine = list->visualItemRect(list->item(0)).height();
  EXPECT_GT(oneLine, 0);
  EXPECT_LT(oneLine, 2 * list->fontMetrics().lineSpacing());
  for (int row = 0; row < 4; ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list->item(row)->text().toStdString(), c.text);
    EXPECT_EQ(Shown(list, row).toStdString(), c.shown);
    EXPECT_EQ(list->visualItemRect(list->item(row)).height(), oneLine);
    EXPECT_EQ(list->sizeHintForRow(row), list->sizeHintForRow(0));
    EXPECT_EQ(AccessibleRowText(list, row).toStdString(), c.text);
  }
}

bool InSight(QListWidget* list, int row) {
  const QRect rect = list->visualItemRect(list->item(row));
  return rect.height() > 0 && rect.top() >= 0 && rect.bottom() < list->viewport()->height();
}

// Rests the mouse on row `row`, as far as tool tips go.
void Hover(QListWidget* list, int row) {
  const QPoint at = list->visualItemRect(list->item(row)).topLeft() + QPoint(4, 2);
  QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &help);
}

std::string TipText() {
  return QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText().toStdString();
}

TEST(SkarvelRows, TheNewestResultIsInSightAndACutOffRowShowsItsWholeText) {
  Window w;
  ASSERT_TRUE(w.ShowAt({792, 573}));
  QListWidget* list = w.List2();
  const QString refusal =
      QStringLiteral("ERR: The message number must be a whole number from -32768 to 32767");
  // Not connected: STAT is refused with a short row, well inside the list.
  w.Click("Command3");
  ASSERT_EQ(list->count(), 1);
  ASSERT_EQ(list->item(0)->text(), "ERR: Not Connect");
  Hover(list, 0);
  EXPECT_FALSE(QToolTip::isVisible()) << TipText();

  w.Get<QLineEdit>("Text1")->setText("x");
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    w.Click("Command5");
    ASSERT_EQ(list->count(), i + 1);
    EXPECT_TRUE(InSight(list, i));
  }
  EXPECT_FALSE(InSight(list, 0));
  EXPECT_GT(list->verticalScrollBar()->value(), 0);

  // The refusal is longer than the list is wide: hovering shows it whole.
  ASSERT_GT(list->fontMetrics().horizontalAdvance(refusal), list->viewport()->width());
  Hover(list, 30);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(TipText(), refusal.toStdString());

  // In a window wide enough for the whole row, the row needs no tool tip.
  ASSERT_TRUE(w.ShowAt({1600, 573}));
  ASSERT_LT(list->fontMetrics().horizontalAdvance(refusal) + 16, list->viewport()->width());
  Hover(list, 30);
  EXPECT_TRUE(RunUntil([] { return !QToolTip::isVisible(); }, 3000));

  // A header row runs past the list's edge too, and is shown whole the same way.
  ASSERT_TRUE(w.ShowAt({792, 573}));
  QListWidget* headers = w.List1();
  const QString header = QStringLiteral("From: ") + QString(200, u'x') +
                         QStringLiteral(" <b>Sender:</b>  To:  Date:  Subject: end");
  headers->addItem(header);
  Hover(headers, 0);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(TipText(), header.toStdString());
}

}  // namespace
}  // namespace gui
