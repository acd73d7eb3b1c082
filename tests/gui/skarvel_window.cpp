// SPDX-License-Identifier: MIT
// The Skarvel window against a scripted POP3 peer on loopback: its layout, the rows and the
// pane it shows for the control's events, and how it treats what it is given.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QStyle>
#include <QTest>

#include "tests/gui/WindowHarness.h"

namespace gui {
namespace {

std::string Crlf(std::initializer_list<const char*> lines) {
  std::string out;
  // Every line, the final "." included, gets CRLF, so each scripted reply ends with ".\r\n" as a
  // POP3 multi-line reply does.
  for (const char* l : lines) out += std::string(l) + "\r\n";
  return out;
}

// The two messages of the reception tests: multipart with two parts, and plain.
const std::string kTwoParts = Crlf(
    {"+OK 400 octets", "From: Alpha", "To: Beta", "Subject: Files",
     "Date: 6 Apr 1998 09:15:00 +0200", "MIME-Version: 1.0", "Content-Type: multipart/mixed;",
     "\tboundary=\"XYZ\"", "", "Preamble", "--XYZ", "Content-Type: text/plain", "", "Hello",
     "--XYZ", "Content-Type: text/plain; name=a.txt",
     "Content-Disposition: attachment; Filename=a.txt", "", "abc", "--XYZ--", "."});
// A single-part message, used to show how the pane lays out a message that is not multipart.
const std::string kPlain =
    Crlf({"+OK 120 octets", "From: Alpha", "To: Beta", "Subject: Hi",
          "Date: 6 Apr 1998 09:15:00 +0200", "Content-Type: text/plain", "", "Hello", "."});

// Each part starts with "Message N" and its number, then its header lines, blank lines, its body
// and a trailing blank; the second part has two header lines and an extra blank at the end.
const std::vector<std::string> kTwoPartsPane = {
    "Message N 1", "Content-Type: text/plain", "", "", "Hello", "",
    "Message N 2", "Content-Type: text/plain; name=a.txt",
    "Content-Disposition: attachment; Filename=a.txt", "", "", "abc", "", ""};
// For a plain message the pane shows "Text/Plain" instead of the message's own Content-Type line.
const std::vector<std::string> kPlainPane = {"Message N 1", "Text/Plain", "", "Hello", ""};

// A multipart message numbered `n` with `parts` parts, each naming its number.
std::string Multipart(int n, int parts) {
  // Every part is a text/plain body "part i" between "--B" boundaries, and "--B--" closes the last
  // part before the POP3 terminator.
  std::string m = "+OK\r\nFrom: Robot\r\nSubject: message " + std::to_string(n) +
                  "\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  for (int i = 1; i <= parts; ++i) {
    m += "--B\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
  }
  return m + "--B--\r\n.\r\n";
}

TEST(SkarvelWindow, EveryControlAtItsPlaceWithItsTextAndRole) {
  Window w;
  // The window opens maximised, so the next line resizes it to the designed size before any place
  // is checked.
  EXPECT_TRUE(w.Frm().isMaximized());
  // The designed size, 11880 x 8595 twips.
  ASSERT_TRUE(w.ShowAt({792, 573}));
  struct Case {
    const char* name;
    const char* kind;
    QRect twips;
    const char* text;
    const char* role;
  };
  const Case cases[] = {
      {"Label1", "QLabel", {120, 180, 1935, 315}, "Pop3 Mail Control", "title"},
      {"Command1", "QPushButton", {120, 1560, 1455, 615}, "Connect", "log in"},
      {"Command2", "QPushButton", {120, 2280, 1455, 615}, "Close", "close the connection"},
      {"Text1", "QLineEdit", {2760, 1440, 375, 315}, "1", "message number for RETR and DELE"},
      {"Command3", "QPushButton", {3360, 180, 1155, 495}, "STAT", "STAT"},
      {"Command4", "QPushButton", {3360, 780, 1155, 495}, "LIST", "LIST"},
      {"Command5", "QPushButton", {3360, 1380, 1155, 495}, "RETR", "RETR of the message in Text1"},
      {"Command6", "QPushButton", {3360, 1980, 1155, 495}, "DELE", "DELE of the message in Text1"},
      {"Label2", "QLabel", {4620, 240, 2475, 255}, "Type your pop name (before @)", "prompt"},
      {"TextName", "QLineEdit", {4620, 600, 2475, 315}, "Name", "user name"},
      {"Label3", "QLabel", {4620, 1200, 2475, 255}, "Type your Password", "prompt"},
      {"TextPass", "QLineEdit", {4620, 1560, 2475, 315}, "Password",
       "password; shown in clear until its first change, masked with \"*\" from then on"},
      {"Label4", "QLabel", {4620, 2160, 2475, 255}, "Type you pop3 server (after @)", "prompt"},
      {"TextPopServer", "QLineEdit", {4620, 2520, 2475, 315}, "PopServer", "server name"},
      {"Frame1", "QGroupBox", {7320, 180, 4335, 2235}, "Results", "holds List2"},
      {"List2", "QListWidget", {180, 360, 3975, 1620}, nullptr,
       "one row per error or status message"},
      {"Label5", "QLabel", {7380, 2580, 4275, 255}, "Bytes Received ", "received-byte count"},
      {"List1", "QListWidget", {120, 3060, 11175, 2010}, nullptr,
       "one row per retrieved message header"},
      {"Text2", "QPlainTextEdit", {120, 5220, 7335, 3015}, "", "parts of the selected message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget* widget = w.Get<QWidget>(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_STREQ(widget->metaObject()->className(), c.kind);
    const QRect& t = c.twips;
    // The same truncating conversion as in the layout tests, e.g. {2760, 1440, 375, 315} gives x
    // 184, y 96, width 25, height 21.
    EXPECT_EQ(widget->geometry(), QRect(t.x() / 15, t.y() / 15, t.width() / 15, t.height() / 15));
    EXPECT_EQ(widget->accessibleDescription().toStdString(), c.role);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(label->text().toStdString(), c.text);
      // Plain text means a caption is never read as markup.
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
      // Label5, the byte count, is the only bold label.
      EXPECT_EQ(label->font().bold(), std::string(c.name) == "Label5");
      // The whole caption must fit inside the label's contents rect.
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
          << "the caption is cut off";
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      EXPECT_EQ(button->text().toStdString(), c.text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      EXPECT_EQ(edit->text().toStdString(), c.text);
    } else if (auto* frame = qobject_cast<QGroupBox*>(widget)) {
      EXPECT_EQ(frame->title().toStdString(), c.text);
    } else if (auto* pane = qobject_cast<QPlainTextEdit*>(widget)) {
      EXPECT_EQ(pane->toPlainText().toStdString(), c.text);
      EXPECT_EQ(pane->lineWrapMode(), QPlainTextEdit::NoWrap);
      EXPECT_EQ(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
      EXPECT_EQ(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
      EXPECT_EQ(list->count(), 0);
    }
  }
  // List2 is a child of Frame1, so its place (180, 360 twips) is measured from Frame1's corner and
  // not from the window's.
  EXPECT_EQ(w.Get<QWidget>("List2")->parentWidget()->objectName(), "Frame1");
  EXPECT_EQ(w.Frm().windowTitle(), "Lumaret");
}

TEST(SkarvelWindow, TheControlShowsItsPictureAndNothingElse) {
  Window w;
  skarvel::ControlSite& site = w.Frm().Pop3Mail1();
  EXPECT_EQ(site.objectName(), "Pop3Mail1");
  EXPECT_EQ(site.accessibleDescription(), "the mail control");
  // The control holds itself at 500 x 600 twips whatever its saved extent (495 x 600).
  EXPECT_EQ(site.WidthTwips(), 500);
  EXPECT_EQ(site.HeightTwips(), 600);
  EXPECT_EQ(site.size(), QSize(33, 40));
  const QImage& picture = site.Picture();
  ASSERT_EQ(picture.size(), QSize(30, 30));
  // Not a blank: the picture uses several colours.
  QSet<QRgb> colours;
  // Counts the distinct colours in the 30 x 30 picture; at least four rules out a blank or
  // single-colour image.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) colours.insert(picture.pixel(x, y));
  EXPECT_GE(colours.size(), 4);
  const QImage shown = site.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_GE(shown.width(), 30);
  ASSERT_GE(shown.height(), 30);
  // Both images are converted to ARGB32 first, so the comparison is of pixels and not of storage
  // formats; the picture must sit at the site's top-left corner.
  EXPECT_EQ(shown.copy(0, 0, 30, 30), picture.convertToFormat(QImage::Format_ARGB32));
}

TEST(SkarvelWindow, TheSiteCreatesOnlyTheClassItsRecordNames) {
  const skarvel::ControlRecord good{"Mirvo.Pop3Mail",
                                    *platform::Guid::Parse("{97AA0C5A-5610-4CB0-B46E-8E54CBF1445F}"),
                                    873, 1058};
  struct Case {
    const char* name;
    skarvel::ControlRecord record;
    platform::HResult expected;
  };
  skarvel::ControlRecord otherClass = good;
  // Flipping one bit of data1 makes the class id in the record differ from the one the name maps
  // to.
  otherClass.clsid.data1 ^= 1;
  skarvel::ControlRecord unknown = good;
  unknown.progId = "Mirvo.Nothing";
  const Case cases[] = {
      {"as recorded", good, platform::S_OK},
      {"the registry maps the name to another class", otherClass, platform::REGDB_E_CLASSNOTREG},
      {"a name nobody registered", unknown, platform::REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skarvel::ControlSite site;
    EXPECT_EQ(site.Create(c.record), c.expected);
    // A failed Create leaves the site without a control.
    EXPECT_EQ(site.HasControl(), c.expected == platform::S_OK);
  }
}

TEST(SkarvelWindow, StatusRowsHeaderRowsPaneAndByteCount) {
  ScriptedPeer peer;
  peer.On("STAT", "+OK 2 320\r\n");
  peer.On("RETR 1", kTwoParts);
  peer.On("RETR 2", kPlain);
  peer.On("RETR 9", "-ERR no such message\r\n");
  Window w;
  // The caption ends in a blank, and the byte count is appended directly after it.
  EXPECT_EQ(w.Get<QLabel>("Label5")->text(), "Bytes Received ");
  w.Connect(peer.Port());
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
  w.Click("Command3");
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 2; }));
  EXPECT_EQ(w.Rows(w.List2()), (std::vector<std::string>{
                                   "MSG :Connected   Number: -1  Size: -1",
                                   "MSG :STAT  Number: 2  Size: 320"}));

  ASSERT_TRUE(w.Retrieve(1));
  EXPECT_EQ(w.PaneLines(), kTwoPartsPane);
  // The count equals the byte size of the whole scripted reply, its +OK line and final ".\r\n"
  // included.
  EXPECT_EQ(w.Get<QLabel>("Label5")->text().toStdString(),
            "Bytes Received " + std::to_string(kTwoParts.size()));
  ASSERT_TRUE(w.Retrieve(2));
  EXPECT_EQ(w.PaneLines(), kPlainPane);
  // Each retrieved message adds one header row in a fixed field order; Sender is empty because
  // neither message has one.
  EXPECT_EQ(w.Rows(w.List1()),
            (std::vector<std::string>{
                "From: Alpha Sender:  To: Beta Date: 6 Apr 1998 09:15:00 +0200 Subject: Files",
                "From: Alpha Sender:  To: Beta Date: 6 Apr 1998 09:15:00 +0200 Subject: Hi"}));
  // Clicking a row shows that message's parts again.
  w.List1()->setCurrentRow(0);
  // Selecting the first header row puts that message's parts back in the pane in place of the
  // second message's.
  EXPECT_EQ(w.PaneLines(), kTwoPartsPane);

  w.Get<QLineEdit>("Text1")->setText("9");
  w.Click("Command5");
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 3; }));
  // The server's refusal is kept in the row as it arrived, CR LF included.
  EXPECT_EQ(w.Rows(w.List2())[2], "ERR: -ERR no such message\r\n");
  // A failed RETR adds no header row.
  EXPECT_EQ(w.List1()->count(), 2);
}

TEST(SkarvelWindow, PasswordIsMaskedFromItsFirstChange) {
  Window w;
  auto* pass = w.Get<QLineEdit>("TextPass");
  // Before any edit, the default text "Password" shows in clear.
  EXPECT_EQ(pass->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(pass->displayText(), "Password");
  QTest::keyClicks(pass, "x");
  EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pass->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pass), '*');
  // The typed character is appended to the existing text; only how it is shown has changed.
  EXPECT_EQ(pass->text(), "Passwordx");
  pass->setText("s");
  // Once switched, the mode stays Password even when the text is set from code.
  EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
}

TEST(SkarvelWindow, AHeaderSelectsItsOwnNewRowAndItsPartsGoThere) {
  ScriptedPeer peer;
  peer.On("RETR 1", kTwoParts);
  peer.On("RETR 2", kPlain);
  peer.On("RETR 3", Multipart(3, 3));
  Window w;
  w.Connect(peer.Port());
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
  ASSERT_TRUE(w.Retrieve(1));
  ASSERT_TRUE(w.Retrieve(2));
  // With an earlier row selected, the next message still gets a row of its own.
  w.List1()->setCurrentRow(0);
  ASSERT_TRUE(w.Retrieve(3));
  // Message 3 gets a new row, row 2, and becomes the selected one, even though row 0 was selected
  // when it arrived.
  EXPECT_EQ(w.List1()->currentRow(), 2);
  EXPECT_EQ(w.PaneLines().front(), "Message N 1");
  // All three parts of message 3 are shown, numbered from 1.
  EXPECT_EQ(w.Text2()->toPlainText().count("Message N "), 3);
  w.List1()->setCurrentRow(0);
  EXPECT_EQ(w.PaneLines(), kTwoPartsPane);
  w.List1()->setCurrentRow(1);
  EXPECT_EQ(w.PaneLines(), kPlainPane);
}

TEST(SkarvelWindow, TheTwentySecondMessageAndTheTwentyFirstPartShowLikeTheFirst) {
  ScriptedPeer peer;
  // Messages 1 to 21 have one part each; message 22 has 21 parts.
  for (int n = 1; n <= 21; ++n) peer.On("RETR " + std::to_string(n), Multipart(n, 1));
  peer.On("RETR 22", Multipart(22, 21));
  Window w;
  w.Connect(peer.Port());
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
  for (int n = 1; n <= 22; ++n) ASSERT_TRUE(w.Retrieve(n)) << n;
  EXPECT_EQ(w.List1()->currentRow(), 21);
  EXPECT_EQ(w.Rows(w.List1())[21],
            "From: Robot Sender:  To:  Date:  Subject: message 22");
  const std::vector<std::string> pane = w.PaneLines();
  // Each part takes 6 pane lines ("Message N", header, two blanks, body, blank), plus one trailing
  // line for the whole pane.
  ASSERT_EQ(pane.size(), 21u * 6 + 1);
  for (int i = 1; i <= 21; ++i) {
    SCOPED_TRACE(i);
    const std::size_t at = static_cast<std::size_t>(i - 1) * 6;
    EXPECT_EQ(pane[at], "Message N " + std::to_string(i));
    EXPECT_EQ(pane[at + 1], "Content-Type: text/plain");
    EXPECT_EQ(pane[at + 4], "part " + std::to_string(i));
  }
  w.List1()->setCurrentRow(20);
  // Row 20 is message 21, whose single part is "part 1".
  EXPECT_EQ(w.PaneLines()[4], "part 1");
}

TEST(SkarvelWindow, RetrAndDeleWithoutAMessageNumberSayWhyAndSendNothing) {
  ScriptedPeer peer;
  Window w;
  w.Connect(peer.Port());
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
  const std::size_t sent = peer.Lines().size();
  struct Case {
    const char* name;
    const char* text;
  };
  // Accepted numbers must fit in -32768 to 32767; anything that is not a single whole number in
  // that range is refused.
  const Case cases[] = {{"empty", ""},          {"letters", "abc"},   {"fraction", "1.5"},
                        {"above", "32768"},     {"below", "-32769"},  {"trailing junk", "7x"},
                        {"two numbers", "1 2"}, {"sign alone", "-"}};
  for (const char* button : {"Command5", "Command6"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(button) + " " + c.name);
      const int rows = w.List2()->count();
      w.Get<QLineEdit>("Text1")->setText(c.text);
      w.Click(button);
      // The refusal row is checked right after the click, without waiting, so it must be added
      // before the click returns; only sent counts are compared at the end.
      ASSERT_EQ(w.List2()->count(), rows + 1);
      EXPECT_EQ(w.Rows(w.List2()).back(),
                "ERR: The message number must be a whole number from -32768 to 32767");
    }
  }
  // A number with blanks around it is a number.
  w.Get<QLineEdit>("Text1")->setText(" 4 ");
  w.Click("Command6");
  ASSERT_TRUE(RunUntil([&] { return peer.Lines().size() > sent; }));
  EXPECT_EQ(peer.Lines().back(), "DELE 4");
  EXPECT_EQ(peer.Lines().size(), sent + 1);
}

TEST(SkarvelWindow, ServerTextIsDecodedAndNeverMarkup) {
  ScriptedPeer peer;
  // The reply mixes UTF-8 letters with HTML-like tags; the tags must come through as literal text
  // in both the header row and the pane.
  peer.On("RETR 1", "+OK\r\nFrom: J\xC3\xBCrgen <j@example.org>\r\nSubject: caf\xE9 <b>bold</b>"
                    "\r\n\r\n<i>body</i> na\xC3\xAFve\r\n.\r\n");
  // The \xFF byte makes this reply invalid UTF-8, which sends it down the Latin-1 path checked at
  // the end.
  peer.On("STAT", "-ERR <h1>no</h1> \xFF\r\n");
  Window w;
  w.Connect(peer.Port());
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
  ASSERT_TRUE(w.Retrieve(1));
  EXPECT_EQ(w.List1()->item(0)->text(),
            QString::fromUtf8("From: J\u00fcrgen <j@example.org> Sender:  To:  Date:  "
                              "Subject: caf\u00e9 <b>bold</b>"));
  EXPECT_EQ(w.Text2()->toPlainText(),
            QString::fromUtf8("Message N 1\nText/Plain\n\n<i>body</i> na\u00efve\n"));
  w.Click("Command3");
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 2; }));
  // Not valid UTF-8, so every byte is a Latin-1 character.
  EXPECT_EQ(w.List2()->item(1)->text(),
            QString::fromLatin1("ERR: -ERR <h1>no</h1> \xFF\r\n"));
}

TEST(SkarvelWindow, ClosingTheWindowEndsTheConnectionQuietly) {
  // Runs once closing the window and once destroying it without closing it; both paths must send
  // QUIT to the peer.
  for (const bool destroyWithoutClose : {false, true}) {
    SCOPED_TRACE(destroyWithoutClose ? "destroyed" : "closed");
    ScriptedPeer peer;
    Window w;
    w.Connect(peer.Port());
    ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
    const int rows = w.List2()->count();
    if (destroyWithoutClose) {
      w.Destroy();
    } else {
      w.Frm().close();
      // Closing adds no row to List2 and leaves the site without a control.
      EXPECT_EQ(w.List2()->count(), rows);
      EXPECT_FALSE(w.Frm().Pop3Mail1().HasControl());
    }
    EXPECT_TRUE(RunUntil([&] { return peer.Got("QUIT"); })) << peer.Lines().size();
  }
}

}  // namespace
}  // namespace gui
