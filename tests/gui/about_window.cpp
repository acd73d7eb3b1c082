// SPDX-License-Identifier: MIT
// The About window: modal, owned by no window, fresh on every call, and left alone by a
// second call made while it shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include "tests/integration/LiveHost.h"

namespace live {
namespace {

// Runs `check` on the modal window once it shows, then closes it.
void WhenShown(const std::function<void(QWidget*)>& check) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, check] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    poll->stop();
    poll->deleteLater();
    check(modal);
    modal->close();
  });
  poll->start(20);
}

TEST(AboutWindow, ShowsModallyAndFreshEachTime) {
  Host host;
  int shown = 0;
  for (int round = 0; round < 2; ++round) {
    WhenShown([&](QWidget* window) {
      ++shown;
      EXPECT_EQ(window->windowTitle(), "About....");
      EXPECT_EQ(window->parentWidget(), nullptr);
      EXPECT_TRUE(window->isModal());
      EXPECT_EQ(window->size(), QSize(312, 213));  // 4680 x 3195 twips
      auto* label = window->findChild<QLabel*>("Label1");
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->text(), "POP3 Mail control ");
      EXPECT_EQ(label->geometry(), QRect(36, 20, 229, 77));
      EXPECT_EQ(label->font().family(), "Comic Sans MS");
      EXPECT_EQ(label->font().pointSize(), 18);
      EXPECT_TRUE(label->font().bold());
      if (round == 0) {
        // A second call while the window shows returns at once and leaves it be.
        host.Call("ShowAbout");
        EXPECT_EQ(QApplication::activeModalWidget(), window);
        EXPECT_TRUE(window->isVisible());
        // Marks this window; the next call must show a new one in its first state.
        label->setText("used");
      }
    });
    host.Call("ShowAbout");  // returns when the window has been closed
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
  EXPECT_EQ(shown, 2);
}

}  // namespace
}  // namespace live

int main(int argc, char** argv) {
  setenv("AUTOMATION_REGISTRY", MIRVO_TEST_REGISTRY, 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
