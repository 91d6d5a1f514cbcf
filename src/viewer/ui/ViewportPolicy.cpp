#include "viewer/ui/ViewportPolicy.h"

namespace qm {

// A high-resolution desktop is only worth it on a screen with this many
// device pixels per point.
static constexpr double kRetinaScale = 2.0;

ControlMessage::Viewport ViewportPolicy::viewport(const ScreenMetrics& screen) {
  return {qint64(screen.size.width() * screen.scale), qint64(screen.size.height() * screen.scale)};
}

ControlMessage::Retina ViewportPolicy::retina(const ScreenMetrics& screen, bool wanted) {
  if (!wanted || screen.scale < kRetinaScale) return {0, 0};
  return {qint64(screen.size.width()), qint64(screen.size.height() - screen.topInset)};
}

std::optional<ControlMessage::Retina> ViewportPolicy::retinaIfChanged(const ScreenMetrics& screen,
                                                                      bool wanted) {
  const ControlMessage::Retina value = retina(screen, wanted);
  if (last_ == value) return std::nullopt;
  last_ = value;
  return value;
}

}  // namespace qm
