// SPDX-License-Identifier: MIT
#include "client/WindowLayout.h"

#include <algorithm>

namespace skarvel {

WindowLayout::WindowLayout(QSize window, const GrowingPlaces& designed)
    : window_(window), designed_(designed) {}

GrowingPlaces WindowLayout::For(QSize window, QSize control) const {
  const GrowingPlaces& d = designed_;
  GrowingPlaces p = d;
  // The picture keeps its distance from the pane's right edge and its height beside its top.
  const int gap = d.control.left() - (d.text2.left() + d.text2.width());
  const int drop = d.control.top() - d.text2.top();

  if (window.width() > window_.width()) {
    // The right edge every growing control reaches: the window's, less the left margin.
    const int right = window.width() - d.list1.left();
    p.list1.setWidth(std::max(d.list1.width(), right - d.list1.left()));
    p.frame1.setWidth(std::max(d.frame1.width(), right - d.frame1.left()));
    p.list2.setWidth(d.list2.width() + (p.frame1.width() - d.frame1.width()));
    p.text2.setWidth(std::max(d.text2.width(), right - control.width() - gap - d.text2.left()));
  }
  if (window.height() > window_.height()) {
    const int extra = window.height() - window_.height();
    const int toList = extra / 2;
    p.list1.setHeight(d.list1.height() + toList);
    p.text2.moveTop(d.text2.top() + toList);
    p.text2.setHeight(d.text2.height() + (extra - toList));
  }
  p.control = QRect(QPoint(p.text2.left() + p.text2.width() + gap, p.text2.top() + drop), control);
  return p;
}

}  // namespace skarvel
