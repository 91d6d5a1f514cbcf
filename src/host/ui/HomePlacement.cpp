/*
 * Narrows the tray icon's rectangle to one worth pointing at, then works out the window's corner
 * and arrow offset from it. An icon rejected by the first step gives a default Placement in the
 * second, which means centred.
 */
#include "host/ui/HomePlacement.h"

#include <algorithm>

namespace qm::home {

namespace {

constexpr int kTopBand = 60;

// Centres in real numbers: a 22-pixel icon's centre lies between pixels.
double centreX(const QRect& r) {
  return r.x() + r.width() / 2.0;
}
double centreY(const QRect& r) {
  return r.y() + r.height() / 2.0;
}
bool contains(const QRect& r, double x, double y) {
  return x >= r.x() && x < r.x() + r.width() && y >= r.y() && y < r.y() + r.height();
}

}  // namespace

std::optional<QRect> statusItemFrame(const std::optional<QRect>& icon, const QList<Screen>& screens) {
  if (!icon || icon->width() <= 0 || icon->height() <= 0) return std::nullopt;
  for (const Screen& s : screens)
    if (contains(s.geometry, centreX(*icon), centreY(*icon)) && icon->y() - s.geometry.y() < kTopBand)
      return icon;
  return std::nullopt;
}

Placement placeUnder(const std::optional<QRect>& icon, const QList<Screen>& screens, int width) {
  if (!icon) return {};
  auto screen = std::find_if(screens.begin(), screens.end(),
                             [&](const Screen& s) { return s.geometry.intersects(*icon); });
  if (screen == screens.end()) return {};
  const QRect free = screen->available;
  const double centre = centreX(*icon);
  double x = centre - width / 2.0;
  x = std::max(x, double(free.x() + kEdgeMargin));
  // The right limit comes last, so it wins when the window is too wide for both. With a free area
  // from 0 to 1920, a width of 330 and an icon centred at 1900, x goes from 1735 to 1582, and the
  // arrow offset is 318.
  x = std::min(x, double(free.x() + free.width() - width - kEdgeMargin));
  Placement p;
  p.underIcon = true;
  p.topLeft = QPoint(int(std::lround(x)), free.y() + kBelowTop);
  p.arrowX = int(std::lround(centre - p.topLeft.x()));
  return p;
}

}  // namespace qm::home
