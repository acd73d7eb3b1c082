// SPDX-License-Identifier: MIT
// How the window's lists draw their rows: each row on one line, and a row whose text is cut
// off shows its whole text as a tool tip. The rows themselves keep the text exactly as built
// (screen readers and copies get it whole); only the drawing changes.
#pragma once

#include <QString>
#include <QStyledItemDelegate>

namespace skarvel {

// The text as one line. Server lines keep their CR LF, and Qt turns a line feed into U+2028
// before a row is drawn: any run of line ends (CR, LF, U+2028, U+2029) is drawn as nothing
// where it ends the text or a piece of it (at the end, at the start, or before a blank), and
// as one blank between two words.
[[nodiscard]] QString OneLine(const QString& text);

class RowDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  [[nodiscard]] QString displayText(const QVariant& value, const QLocale& locale) const override;
  // A tool tip with the row's whole text while the row is cut off, none while it fits.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;
};

}  // namespace skarvel
