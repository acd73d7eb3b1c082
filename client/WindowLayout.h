// SPDX-License-Identifier: MIT
// Where the window's growing controls stand for a given window size. At the designed size
// (or smaller) everything stands at its designed place. A wider window widens the header
// list and the results frame with its list to the right edge less the left margin, and the
// pane likewise, leaving the control's picture its place at the pane's right; a taller window
// shares its extra height between the header list and the pane, the pane moving down. Nothing
// becomes smaller than designed; every other control stays where it is.
#pragma once

#include <QRect>
#include <QSize>

namespace skarvel {

struct GrowingPlaces {
  QRect list1;    // the header list
  QRect frame1;   // the results frame
  QRect list2;    // the results list, relative to the frame
  QRect text2;    // the pane
  QRect control;  // the control's picture
};

class WindowLayout {
 public:
  WindowLayout() = default;
  // `designed` holds the places at the designed window size `window`; the left margin is the
  // header list's left edge.
  WindowLayout(QSize window, const GrowingPlaces& designed);

  // The places for a window of size `window`, with the control at its current size.
  [[nodiscard]] GrowingPlaces For(QSize window, QSize control) const;

 private:
  QSize window_;
  GrowingPlaces designed_;
};

}  // namespace skarvel
