#pragma once

#include <QList>
#include <QRect>

#include <optional>

// Where the home window goes: right under the tray icon, with an arrow up to
// it, when the icon is known to sit at the top of a screen; centred, without
// an arrow, otherwise. Plain geometry, in the desktop's coordinates (y down).
namespace qm::home {

struct Screen {
  QRect geometry;   // the whole screen
  QRect available;  // less the desktop's panels
};

// The icon's frame, when it counts: it has a size, its centre lies on a screen,
// and its top is less than 60 below that screen's top edge (an icon in a
// bottom panel has nothing to point up at).
std::optional<QRect> statusItemFrame(const std::optional<QRect>& icon, const QList<Screen>& screens);

struct Placement {
  bool underIcon = false;     // false: centre the window on its screen
  QPoint topLeft;             // of the window's frame, when under the icon
  std::optional<int> arrowX;  // from the window's left edge to the icon's centre
};

inline constexpr int kEdgeMargin = 8;  // from the free area's left and right edges
inline constexpr int kBelowTop = 4;    // from the free area's top edge

// The window `width` wide under `icon` (a frame from statusItemFrame), on the
// first screen the icon touches; not under the icon when it touches none.
Placement placeUnder(const std::optional<QRect>& icon, const QList<Screen>& screens, int width);

}  // namespace qm::home
