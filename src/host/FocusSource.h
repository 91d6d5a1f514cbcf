#pragma once

#include <QRectF>

#include <optional>

namespace qm {

// The element that has the keyboard focus, as far as the focus watcher needs
// it. Rectangles are global display coordinates (root-window pixels on X11).
struct FocusedElement {
  // A text field, text area or combo box (an editable text of some kind).
  bool isText = false;
  // The insertion point, when the element can tell it.
  std::optional<QRectF> caret;
  // The element's own frame, when it can tell it.
  std::optional<QRectF> frame;
};

// Where the focus watcher learns what has the keyboard focus. Linux:
// platform/atspi/AtspiFocusSource; tests: a fake. Made, used and destroyed on
// the watcher's own thread; calls may block for a short, bounded time.
class FocusSource {
 public:
  virtual ~FocusSource() = default;
  // False while the system gives no access to other applications' elements;
  // the watcher then reports nothing at all.
  virtual bool available() = 0;
  // The focused element; none when nothing has the focus or it cannot be read.
  virtual std::optional<FocusedElement> focused() = 0;
};

}  // namespace qm
