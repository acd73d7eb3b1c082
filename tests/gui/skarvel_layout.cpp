// SPDX-License-Identifier: MIT
// The Skarvel window's use of its space, its keyboard order and what screen readers are told.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QGroupBox>
#include <QTest>

#include "tests/gui/WindowHarness.h"

namespace gui {
namespace {

// Twips of the window's table, converted at 15 per pixel.
QRect Twips(int x, int y, int width, int height) {
  // Integer division truncates each field on its own, so Twips(120, 1560, 1455, 615) gives x 8, y
  // 104, width 97, height 41; width and height are not worked out from the right and bottom edges,
  // which can put a control's right edge a pixel away from (x + width) / 15.
  return {x / 15, y / 15, width / 15, height / 15};
}

// 120 / 15 = 8 pixels; when the window is wider than designed, the growing controls are expected
// to stop this far short of its right edge.
constexpr int kMargin = 120 / 15;  // the left margin
// 11880 / 15 = 792 and 8595 / 15 = 573, the window size that every expected place below is worked
// out from.
const QSize kDesigned(11880 / 15, 8595 / 15);

// The controls that keep their designed place whatever the window's size.
struct Fixed {
  const char* name;
  QRect place;
};
// Every size case compares these exactly, the smaller-than-designed one included, so the layout
// may neither move nor shrink any of them.
const Fixed kFixed[] = {
    {"Label1", Twips(120, 180, 1935, 315)},       {"Command1", Twips(120, 1560, 1455, 615)},
    {"Command2", Twips(120, 2280, 1455, 615)},    {"Text1", Twips(2760, 1440, 375, 315)},
    {"Command3", Twips(3360, 180, 1155, 495)},    {"Command4", Twips(3360, 780, 1155, 495)},
    {"Command5", Twips(3360, 1380, 1155, 495)},   {"Command6", Twips(3360, 1980, 1155, 495)},
    {"Label2", Twips(4620, 240, 2475, 255)},      {"TextName", Twips(4620, 600, 2475, 315)},
    {"Label3", Twips(4620, 1200, 2475, 255)},     {"TextPass", Twips(4620, 1560, 2475, 315)},
    {"Label4", Twips(4620, 2160, 2475, 255)},     {"TextPopServer", Twips(4620, 2520, 2475, 315)},
    {"Label5", Twips(7380, 2580, 4275, 255)},
};

// Only List1, Frame1, List2, Text2 and the control's site change with the window; when the window
// is no wider than designed, nothing changes width, and when it is no taller, nothing changes
// height.
TEST(SkarvelLayout, ALargerWindowWidensAndHeightensTheListsAndThePane) {
  struct Case {
    const char* name;
    QSize window;
  };
  // "smaller than designed" gives extra 0 and wider false, so its expectations are the designed
  // places; 1280 x 1000 gives extra 427, which is odd, so the split below cannot be even.
  const Case cases[] = {
      {"the designed size", kDesigned},
      {"smaller than designed", {600, 400}},
      {"wider", {1100, 573}},
      {"taller", {792, 800}},
      {"both, an odd number of extra rows", {1280, 1000}},
      {"a little larger", {800, 600}},
  };
  Window w;
  // The control's distance from the pane, as placed at the designed size.
  ASSERT_TRUE(w.ShowAt(kDesigned));
  const QRect control0 = w.Frm().Pop3Mail1().geometry();
  const QRect text0 = w.Text2()->geometry();
  // left + width is the first pixel after the pane, so gap counts the empty pixels between the
  // pane and the control.
  const int gap = control0.left() - (text0.left() + text0.width());
  EXPECT_GT(gap, 0);
  EXPECT_EQ(control0.top(), text0.top());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w.ShowAt(c.window));
    const bool wider = c.window.width() > kDesigned.width();
    // A window shorter than designed is clamped to 0 extra, so no control is expected to shrink in
    // height.
    const int extra = std::max(0, c.window.height() - kDesigned.height());
    const int right = c.window.width() - kMargin;  // where growing controls end when wider

    QRect list1 = Twips(120, 3060, 11175, 2010);
    QRect frame1 = Twips(7320, 180, 4335, 2235);
    QRect list2 = Twips(180, 360, 3975, 1620);
    QRect text2 = Twips(120, 5220, 7335, 3015);
    if (wider) {
      // List2 widens by exactly as much as Frame1 does; at width 1100, right is 1092, Frame1's
      // left is 488 and its width 289, so Frame1 grows by 315 and List2 goes from 265 to 580.
      list2.setWidth(list2.width() + (right - frame1.left()) - frame1.width());
      // QRect::right() is left + width - 1, so setting it to right - 1 ends the width at right;
      // List1 then runs from 8 to 1091, 1084 pixels wide.
      list1.setRight(right - 1);
      frame1.setRight(right - 1);
    }
    // The extra height is split so that List1 takes the half rounded down and Text2 takes the
    // rest; with 427 extra, List1 grows by 213 and Text2 moves down 213 and grows by 214, which
    // keeps the gap between them unchanged.
    list1.setHeight(list1.height() + extra / 2);
    text2.translate(0, extra / 2);
    text2.setHeight(text2.height() + extra - extra / 2);
    // The control's size is fixed, so in the wider cases it sits against the right margin and the
    // pane gives up its width plus the gap on its right.
    const QRect control = w.Frm().Pop3Mail1().geometry();
    if (wider) {
      // right - control.width() - gap is the pane's first unused pixel, so its last pixel is one
      // less.
      text2.setRight(right - control.width() - gap - 1);
      EXPECT_EQ(control.right(), right - 1);
    }
    EXPECT_EQ(w.List1()->geometry(), list1);
    EXPECT_EQ(w.Get<QWidget>("Frame1")->geometry(), frame1);
    EXPECT_EQ(w.List2()->geometry(), list2);
    EXPECT_EQ(w.Text2()->geometry(), text2);
    EXPECT_EQ(control.left(), text2.left() + text2.width() + gap);
    EXPECT_EQ(control.top(), text2.top());
    // 500 / 15 = 33 and 600 / 15 = 40, truncated like every other conversion here.
    EXPECT_EQ(control.size(), QSize(33, 40));  // 500 x 600 twips
    // The pane stays below the header list, 150 twips apart as designed.
    EXPECT_EQ(text2.top() - (list1.top() + list1.height()), 150 / 15);
    for (const Fixed& f : kFixed) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(w.Get<QWidget>(f.name)->geometry(), f.place);
    }
  }
}

TEST(SkarvelLayout, OpensMaximisedOverTheWholeScreen) {
  Window w;
  // Waits until the window both reports itself maximised and has left the designed size, so the
  // right-edge checks below run against the maximised width and not the first layout.
  ASSERT_TRUE(RunUntil([&] { return w.Frm().isMaximized() && w.Frm().size() != kDesigned; }, 5000));
  // The same margin rule as the wider cases: each growing control's last pixel is one before width
  // - kMargin.
  const int right = w.Frm().width() - kMargin;
  EXPECT_EQ(w.List1()->geometry().right(), right - 1);
  EXPECT_EQ(w.Get<QWidget>("Frame1")->geometry().right(), right - 1);
  EXPECT_EQ(w.Frm().Pop3Mail1().geometry().right(), right - 1);
}

// The widgets Tab stops at, from the focus chain, starting after `from`.
std::vector<std::string> TabStops(QWidget* from) {
  std::vector<std::string> out;
  // The focus chain is circular, so the walk starts after `from` and stops when it comes back
  // round; `from` itself is never in the result.
  for (QWidget* w = from->nextInFocusChain(); w != from; w = w->nextInFocusChain()) {
    // Only widgets that take Tab focus, are shown within the window and are enabled count as
    // stops, so labels and the group box drop out of the list.
    if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(from->window()) && w->isEnabled()) {
      out.push_back(w->objectName().toStdString());
    }
  }
  return out;
}

// After Text2, Tab is expected to wrap back to TextName.
const std::vector<std::string> kTabOrder = {
    "TextName", "TextPass", "TextPopServer", "Command1", "Command2", "Command3", "Command4",
    "Text1",    "Command5", "Command6",      "List2",    "List1",    "Text2"};

std::string Focused() {
  QWidget* w = QApplication::focusWidget();
  // A readable placeholder so a failed comparison shows that no widget had focus instead of
  // crashing on null.
  return w ? w->objectName().toStdString() : "(nothing)";
}

TEST(SkarvelKeyboard, FocusStartsInTheNameFieldAndTabGoesInReadingOrder) {
  Window w;
  ASSERT_TRUE(w.Activate());
  EXPECT_EQ(Focused(), "TextName");

  std::vector<std::string> chain = {"TextName"};
  // TabStops leaves out its starting widget, so TextName is put first by hand before the rest of
  // the chain is added.
  for (const std::string& name : TabStops(w.Get<QWidget>("TextName"))) chain.push_back(name);
  EXPECT_EQ(chain, kTabOrder);

  std::vector<std::string> forward;
  // One Tab press per stop visits every stop once and should land back on TextName, which shows
  // that the chain wraps.
  for (std::size_t i = 0; i < kTabOrder.size(); ++i) {
    forward.push_back(Focused());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(forward, kTabOrder);
  EXPECT_EQ(Focused(), "TextName");  // round again

  std::vector<std::string> backward;
  // Shift+Tab from TextName goes first to Text2, so the recorded names come out as kTabOrder
  // reversed, ending on TextName again.
  for (std::size_t i = 0; i < kTabOrder.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    backward.push_back(Focused());
  }
  EXPECT_EQ(backward, std::vector<std::string>(kTabOrder.rbegin(), kTabOrder.rend()));
}

// Ctrl+Tab puts a tab character into the pane and keeps focus there, while a plain Tab leaves the
// text alone and moves on; because Text2 is the last stop, focus wraps to TextName.
TEST(SkarvelKeyboard, TabLeavesThePaneAndControlTabTypesATab) {
  Window w;
  ASSERT_TRUE(w.Activate());
  QPlainTextEdit* pane = w.Text2();
  pane->setFocus();
  // setFocus may only take effect through the event loop, so the test waits for it before typing.
  ASSERT_TRUE(RunUntil([&] { return pane->hasFocus(); }, 2000));
  QTest::keyClicks(pane, "a");
  QTest::keyClick(pane, Qt::Key_Tab, Qt::ControlModifier);
  QTest::keyClicks(pane, "b");
  EXPECT_EQ(pane->toPlainText(), "a\tb");
  EXPECT_TRUE(pane->hasFocus());
  QTest::keyClick(pane, Qt::Key_Tab);
  EXPECT_EQ(pane->toPlainText(), "a\tb");
  EXPECT_EQ(Focused(), "TextName");
}

TEST(SkarvelAccessibility, NamesAreWhatAPersonSeesAndRolesAreDescriptions) {
  Window w;
  struct Case {
    const char* widget;
    const char* name;
    const char* description;
    const char* label;  // the prompt that names a field, if any
  };
  const Case cases[] = {
      {"Label1", "Pop3 Mail Control", "title", nullptr},
      {"Command1", "Connect", "log in", nullptr},
      {"Command2", "Close", "close the connection", nullptr},
      {"Text1", "Message number", "message number for RETR and DELE", nullptr},
      {"Command3", "STAT", "STAT", nullptr},
      {"Command4", "LIST", "LIST", nullptr},
      {"Command5", "RETR", "RETR of the message in Text1", nullptr},
      {"Command6", "DELE", "DELE of the message in Text1", nullptr},
      {"Label2", "Type your pop name (before @)", "prompt", nullptr},
      {"TextName", "Type your pop name (before @)", "user name", "Label2"},
      {"Label3", "Type your Password", "prompt", nullptr},
      {"TextPass", "Type your Password",
       "password; shown in clear until its first change, masked with \"*\" from then on",
       "Label3"},
      {"Label4", "Type you pop3 server (after @)", "prompt", nullptr},
      {"TextPopServer", "Type you pop3 server (after @)", "server name", "Label4"},
      {"Frame1", "Results", "holds List2", nullptr},
      {"List2", "Results", "one row per error or status message", nullptr},
      {"Label5", "Bytes Received", "received-byte count", nullptr},
      {"List1", "Retrieved messages", "one row per retrieved message header", nullptr},
      {"Text2", "Message parts", "parts of the selected message", nullptr},
      {"Pop3Mail1", "Pop3 mail control", "the mail control", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget);
    QWidget* widget = w.Get<QWidget>(c.widget);
    ASSERT_NE(widget, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(iface, nullptr);
    // The name is trimmed before the comparison, so a caption with blanks around it, such as
    // Label5's "Bytes Received ", still matches.
    EXPECT_EQ(iface->text(QAccessible::Name).trimmed().toStdString(), c.name);
    EXPECT_EQ(iface->text(QAccessible::Description).toStdString(), c.description);
    if (c.label) {
      // Each of the three account fields must carry exactly one Label relation, pointing at the
      // prompt above it, which is where the field's name comes from.
      const auto labels = iface->relations(QAccessible::Label);
      ASSERT_EQ(labels.size(), 1);
      EXPECT_EQ(labels.front().first->object(), w.Get<QWidget>(c.label));
    }
  }
  // The window itself: its title, and how it opens.
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(&w.Frm());
  ASSERT_NE(window, nullptr);
  // The window's name is its title, as checked against windowTitle in the window tests.
  EXPECT_EQ(window->text(QAccessible::Name), "Lumaret");
  EXPECT_EQ(window->text(QAccessible::Description), "opens maximised");
}

}  // namespace
}  // namespace gui
