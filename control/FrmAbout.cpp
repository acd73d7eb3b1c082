#include "control/FrmAbout.h"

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
    dialog_.setWindowTitle(QStringLiteral("About...."));
    dialog_.setFixedSize(Px(4680), Px(3195));
    dialog_.setModal(true);
    Label1_ = new QLabel(QStringLiteral("POP3 Mail control "), &dialog_);
    Label1_->setObjectName(QStringLiteral("Label1"));
    Label1_->setGeometry(Px(540), Px(300), Px(3435), Px(1155));
    Label1_->setWordWrap(true);
    QFont font(QStringLiteral("Comic Sans MS"));
    font.setPointSize(18);
    font.setBold(true);
    font.setItalic(false);
    font.setUnderline(false);
    Label1_->setFont(font);
    dialog_.setObjectName(QStringLiteral("FrmAbout"));
  }

  void ShowModal() override {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      dialog_.move(area.center() - QPoint(dialog_.width() / 2, dialog_.height() / 2));
    }
    dialog_.exec();
  }

 private:
  QDialog dialog_;  // no owner window
  QLabel* Label1_;
};

}  // namespace

std::unique_ptr<IModalWindow> CreateFrmAbout() { return std::make_unique<FrmAbout>(); }

}  // namespace mirvo
