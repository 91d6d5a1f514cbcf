#pragma once

#include "core/Sleeper.h"
#include "host/WindowPort.h"

#include <QRectF>

#include <optional>
#include <vector>

namespace qm {

// Lists the standard windows with their frames and moves sets of them, with
// one check that each landed where it was asked to. Every call blocks its
// thread (requests to other programs, a fixed wait), so callers run it off
// the main thread.
class WindowLayout {
 public:
  struct Window {
    WindowHandle element = 0;
    QRectF frame;
    friend bool operator==(const Window&, const Window&) = default;
  };

  // The time windows get to settle before they are checked.
  static constexpr Duration kSettle = std::chrono::milliseconds(700);
  // A window further off than this (sum of the differences of x, y, width
  // and height) is asked once more.
  static constexpr double kTolerance = 4;

  explicit WindowLayout(WindowPort& port, Sleeper& sleeper = Sleeper::system());

  std::optional<QRectF> frame(WindowHandle window);
  // Every standard window whose frame can be read.
  std::vector<Window> windows();
  // Gives each window its frame, waits kSettle, and asks once more for every
  // window that is readable and further off than kTolerance.
  void apply(const std::vector<Window>& wanted);

  // |dx| + |dy| + |dw| + |dh|.
  static double distance(const QRectF& a, const QRectF& b);

 private:
  WindowPort& port_;
  Sleeper& sleeper_;
};

}  // namespace qm
