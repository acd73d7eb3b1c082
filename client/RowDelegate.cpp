// SPDX-License-Identifier: MIT
#include "client/RowDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>

namespace skarvel {

namespace {

bool IsLineEnd(QChar c) {
  return c == u'\r' || c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

bool IsBlank(QChar c) { return c == u' ' || c == u'\t'; }

}  // namespace

QString OneLine(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size();) {
    if (!IsLineEnd(text[i])) {
      out += text[i++];
      continue;
    }
    while (i < text.size() && IsLineEnd(text[i])) ++i;
    const bool endsAPiece = out.isEmpty() || i == text.size() || IsBlank(text[i]) ||
                            IsBlank(out.back());
    if (!endsAPiece) out += u' ';
  }
  return out;
}

QString RowDelegate::displayText(const QVariant& value, const QLocale& locale) const {
  return OneLine(QStyledItemDelegate::displayText(value, locale));
}

bool RowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                            const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid()) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const QWidget* widget = opt.widget ? opt.widget : view;
  QStyle* style = widget->style();
  // The text's room within the row, and the part of it the list shows: a list does not
  // elide, a row longer than the list runs out of sight behind its edge.
  const QRect room = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, widget);
  const QRect shown = room.intersected(view->viewport()->rect());
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
  const bool cutOff = opt.fontMetrics.horizontalAdvance(opt.text) + 2 * margin > shown.width();
  if (!cutOff) {
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  // Server text is never markup: the tip is the text escaped, its blanks kept, allowed to wrap.
  const QString tip =
      QStringLiteral("<p style=\"white-space:pre-wrap\">") + opt.text.toHtmlEscaped() +
      QStringLiteral("</p>");
  QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
  return true;
}

}  // namespace skarvel
