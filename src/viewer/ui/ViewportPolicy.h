#pragma once

#include "core/ControlMessage.h"

#include <QSizeF>

#include <optional>

namespace qm {

// What the session window tells the host about the local screen.
struct ScreenMetrics {
  QSizeF size;          // the whole screen, in points (logical pixels)
  double scale = 1.0;   // device pixels per point
  double topInset = 0;  // points at the top that no window content may use
};

// The viewport and the high-resolution request, and when the latter is due.
// The high-resolution request goes out once per video track and afterwards
// only when its value changes.
class ViewportPolicy {
 public:
  // The screen's size in device pixels, each side truncated.
  static ControlMessage::Viewport viewport(const ScreenMetrics& screen);
  // The screen's size in points less the top inset when the high-resolution
  // desktop is wanted and the screen has at least two device pixels per
  // point; otherwise 0 by 0, which turns it off.
  static ControlMessage::Retina retina(const ScreenMetrics& screen, bool wanted);

  // A new video track: the next request goes out whatever its value.
  void forget() { last_.reset(); }
  // The request to send for the current screen and choice, or none when it
  // equals the last one sent (which it then stays).
  std::optional<ControlMessage::Retina> retinaIfChanged(const ScreenMetrics& screen, bool wanted);

 private:
  std::optional<ControlMessage::Retina> last_;
};

}  // namespace qm
