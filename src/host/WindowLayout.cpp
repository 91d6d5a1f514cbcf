/*
 * Reads window frames through a WindowPort and applies wanted ones in two passes, with a single
 * pause for all windows in between.
 */
#include "host/WindowLayout.h"

#include <cmath>

namespace qm {

WindowLayout::WindowLayout(WindowPort& port, Sleeper& sleeper) : port_(port), sleeper_(sleeper) {}

std::optional<QRectF> WindowLayout::frame(WindowHandle window) {
  return port_.frame(window);
}

std::vector<WindowLayout::Window> WindowLayout::windows() {
  std::vector<Window> result;
  for (WindowHandle w : port_.windows()) {
    if (auto f = port_.frame(w)) result.push_back({w, *f});
  }
  return result;
}

void WindowLayout::apply(const std::vector<Window>& wanted) {
  for (const Window& w : wanted) port_.setFrame(w.element, w.frame);
  sleeper_.sleep(kSettle);
  for (const Window& w : wanted) {
    const auto now = port_.frame(w.element);
    // A window that no longer reports a frame is skipped, and the second attempt is not checked
    // again.
    if (now && distance(*now, w.frame) > kTolerance) port_.setFrame(w.element, w.frame);
  }
}

// Sums the four absolute differences: 3 to the right and 2 taller gives 5.
double WindowLayout::distance(const QRectF& a, const QRectF& b) {
  return std::abs(a.x() - b.x()) + std::abs(a.y() - b.y()) + std::abs(a.width() - b.width()) +
         std::abs(a.height() - b.height());
}

}  // namespace qm
