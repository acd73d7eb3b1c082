// SPDX-License-Identifier: MIT
// The Skarvel window against the private Dovecot: a whole session as a user clicks it.
#include <gtest/gtest.h>

#include <QLabel>

#include "tests/gui/WindowHarness.h"
#include "tests/integration/LiveHost.h"

namespace gui {
namespace {

// This is the time limit for the first wait of each test, where the server's first session is
// slower.
constexpr int Slow = 30000;  // the first session of a fresh mailbox builds its indexes

TEST(DovecotWindow, LogInStatListRetrieveAndDelete) {
  live::Dovecot server;
  ASSERT_TRUE(live::ReadDovecot(server)) << "the Dovecot fixture did not start";
  Window w;
  w.Connect(server.port, "alice", "secret");
  // The connect row reports -1 for both number and size.
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }, Slow));
  EXPECT_EQ(w.Rows(w.List2())[0], "MSG :Connected   Number: -1  Size: -1");

  // Alice holds every message the corpus lists, in that order.
  int messages = 0;
  // The non-empty lines of the corpus order file give the message count that the STAT row and the
  // LIST rows must match.
  for (const std::string& name : live::ReadLines(MIRVO_TEST_CORPUS "/ORDER")) {
    messages += !name.empty();
  }
  w.Click("Command3");
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 2; }));
  const std::string stat = "MSG :STAT  Number: " + std::to_string(messages) + "  Size: ";
  // rfind at position 0 tests for a prefix, so the total size that follows is left unchecked.
  EXPECT_EQ(w.Rows(w.List2())[1].rfind(stat, 0), 0u) << w.Rows(w.List2())[1];

  w.Click("Command4");
  // LIST adds one row per message after the connect and STAT rows, so the row for message i sits
  // at index i+1.
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 2 + messages; }));
  for (int i = 1; i <= messages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.Rows(w.List2())[static_cast<std::size_t>(i + 1)].rfind(
                  "MSG :LIST  Number: " + std::to_string(i) + "  Size: ", 0),
              0u);
  }

  ASSERT_TRUE(w.Retrieve(2));
  EXPECT_EQ(w.Rows(w.List1())[0],
            "From: Carol Jones <carol@example.com> Sender: Mail Robot <robot@example.com> "
            "To: alice@example.org, bob@example.net Date: Tue, 03 Dec 2024 14:02:11 +0000 "
            "Subject: Quarterly figures");
  // This is the expected pane text of the two-part message. Each part is headed by its number,
  // then its headers and blank lines, and the attachment body stays in its encoded form.
  const std::vector<std::string> twoParts = {
      "Message N 1",
      "Content-Type: text/plain; charset=us-ascii",
      "",
      "",
      "Hello both,",
      "",
      "the Q3 figures are attached.",
      "",
      "Carol",
      "",
      "",
      "Message N 2",
      "Content-Type: text/csv; charset=us-ascii",
      "Content-Disposition: attachment; filename=\"q3-figures.csv\"",
      "",
      "",
      "cXVhcnRlcixyZWdpb24scmV2ZW51ZQpRMyxOb3J0aCwxMjUwNDAwClEzLFNvdXRoLDk4NzMwMApR",
      "MyxFYXN0LDExMDMyNTAKUTMsV2VzdCw4NDI5MDAK",
      "",
      ""};
  EXPECT_EQ(w.PaneLines(), twoParts);
  const QString bytes = w.Get<QLabel>("Label5")->text();
  EXPECT_TRUE(bytes.startsWith("Bytes Received ")) << bytes.toStdString();
  // mid(15) skips the "Bytes Received " prefix and leaves only the count.
  EXPECT_GT(bytes.mid(15).toInt(), 700);

  ASSERT_TRUE(w.Retrieve(1));
  EXPECT_EQ(w.Rows(w.List1())[1],
            "From: Alice Example <alice@example.org> Sender:  To: Bob Example <bob@example.net> "
            "Date: Mon, 02 Dec 2024 09:15:00 +0100 Subject: Lunch on Friday");
  EXPECT_EQ(w.PaneLines(),
            (std::vector<std::string>{
                "Message N 1", "Text/Plain", "", "Hi Bob,", "",
                "are we still on for lunch on Friday? The new place on Harbour",
                "Street opens at noon.", "", "Alice", ""}));
  // Selecting the first header row shows that message's parts again, so the pane follows the list
  // selection and not the last retrieval.
  w.List1()->setCurrentRow(0);
  EXPECT_EQ(w.PaneLines(), twoParts);

  // A message that does not exist: the server's refusal is passed on, nothing is deleted.
  const int rows = w.List2()->count();
  w.Get<QLineEdit>("Text1")->setText("99");
  w.Click("Command6");
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == rows + 1; }));
  EXPECT_EQ(w.Rows(w.List2()).back().rfind("MSG :-ERR ", 0), 0u) << w.Rows(w.List2()).back();
  // A refused delete reports zero for both number and size.
  EXPECT_NE(w.Rows(w.List2()).back().find("  Number: 0  Size: 0"), std::string::npos);

  // Close sends QUIT and drops the connection; a command after it is refused.
  w.Click("Command2");
  w.Click("Command3");
  // No wait is used here: the refusal row is already present once the click returns.
  ASSERT_EQ(w.List2()->count(), rows + 2);
  EXPECT_EQ(w.Rows(w.List2()).back(), "ERR: Not Connect");
}

TEST(DovecotWindow, AWrongPasswordIsAnErrorRow) {
  live::Dovecot server;
  ASSERT_TRUE(live::ReadDovecot(server)) << "the Dovecot fixture did not start";
  Window w;
  w.Connect(server.port, "bob", "wrong");
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() >= 1; }, Slow));
  // A failed login turns the server's -ERR reply into an error row, which is the first row.
  EXPECT_EQ(w.Rows(w.List2())[0].rfind("ERR: -ERR", 0), 0u) << w.Rows(w.List2())[0];
}

}  // namespace
}  // namespace gui
