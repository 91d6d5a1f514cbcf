/*
 * Converts between the control's stored fractions and its centre in a window, and reads and writes
 * those fractions and the retina choice in the settings.
 */
#include "viewer/ui/ControlButtonPosition.h"

#include "core/Settings.h"

#include <algorithm>
#include <cmath>

namespace qm {

QPointF control::centerFor(const QPointF& placement, const QSizeF& size) {
  // In a width of 262 the travel is 262 - 66 = 196, so x 1 gives 196 + 33 = 229, which is 33 from
  // the right edge.
  return {std::max(size.width() - 2 * kInset, 0.0) * placement.x() + kInset,
          std::max(size.height() - 2 * kInset, 0.0) * placement.y() + kInset};
}

bool control::isDrag(const QPointF& movement) {
  return std::hypot(movement.x(), movement.y()) >= kDragThreshold;
}

QPointF loadControlButtonPosition(const Settings& settings) {
  const auto x = settings.numberValue(control::kXKey);
  if (!x) return {1, 0};
  return {*x, settings.numberValue(control::kYKey).value_or(0)};
}

QPointF snapControlButtonPosition(const QPointF& center, const QSizeF& in) {
  using control::kInset;
  // The divisor is at least 1, so a tiny window cannot divide by zero.
  const double fx = (center.x() - kInset) / std::max(1.0, in.width() - 2 * kInset);
  const double fy = (center.y() - kInset) / std::max(1.0, in.height() - 2 * kInset);
  return {fx >= 0.5 ? 1.0 : 0.0, std::clamp(fy, 0.0, 1.0)};
}

void saveControlButtonPosition(Settings& settings, double x, double y) {
  settings.setNumber(control::kXKey, std::clamp(x, 0.0, 1.0));
  settings.setNumber(control::kYKey, std::clamp(y, 0.0, 1.0));
}

bool retinaDesktopDefault(const Settings& settings) {
  return settings.boolValue(control::kRetinaKey).value_or(true);
}

}  // namespace qm
