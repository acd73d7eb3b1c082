// SPDX-License-Identifier: MIT
#include "control/FrmAbout.h"

#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

namespace mirvo {
namespace {

// Window measures are kept in twips, as saved windows give them; 15 twips make a pixel.
constexpr int Px(int twips) { return twips / 15; }

class FrmAbout final : public IModalWindow {
 public:
  FrmAbout() {
    // Widgets need a widget application; a host without a window system (a console
    // application object) gets no window, and ShowModal returns at once.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    dialog_ = std::make_unique<QDialog>();
    QDialog& d = *dialog_;
    d.setWindowTitle(QStringLiteral("About...."));
    d.setFixedSize(Px(4680), Px(3195));
    d.setModal(true);
    Label1_ = new QLabel(QStringLiteral("POP3 Mail control "), &d);
    Label1_->setObjectName(QStringLiteral("Label1"));
    Label1_->setGeometry(Px(540), Px(300), Px(3435), Px(1155));
    Label1_->setWordWrap(true);
    QFont font(QStringLiteral("Comic Sans MS"));
    font.setPointSize(18);
    font.setBold(true);
    font.setItalic(false);
    font.setUnderline(false);
    Label1_->setFont(font);
    d.setObjectName(QStringLiteral("FrmAbout"));
  }

  void ShowModal() override {
    if (!dialog_) return;
    QDialog& d = *dialog_;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      d.move(area.center() - QPoint(d.width() / 2, d.height() / 2));
    }
    d.exec();
  }

 private:
  std::unique_ptr<QDialog> dialog_;  // no owner window
  QLabel* Label1_ = nullptr;
};

}  // namespace

std::unique_ptr<IModalWindow> CreateFrmAbout() { return std::make_unique<FrmAbout>(); }

}  // namespace mirvo
