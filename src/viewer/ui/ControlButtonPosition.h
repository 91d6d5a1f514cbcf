#pragma once

#include <QPointF>
#include <QSizeF>

namespace qm {

class Settings;

// Where the floating control of the session windows sits: two fractions of
// its free travel inside the window (x 0 left, 1 right; y 0 top, 1 bottom),
// stored in the settings and shared by every session window.
namespace control {

inline constexpr double kSize = 62;
// The control's centre keeps this far from each edge (half its size plus 2).
inline constexpr double kInset = 33;
// A press that moves less than this (in points) is a click.
inline constexpr double kDragThreshold = 4;

inline constexpr const char* kXKey = "controlButtonX";
inline constexpr const char* kYKey = "controlButtonY";
inline constexpr const char* kRetinaKey = "retinaDesktop";

// The control's centre (y from the top) for `placement` in a container of
// `size`; a container too small for any travel puts it kInset from the left
// and top edges.
QPointF centerFor(const QPointF& placement, const QSizeF& size);

// Whether a press has moved far enough to drag.
bool isDrag(const QPointF& movement);

}  // namespace control

// The stored placement, (1, 0) (top right) when none is stored; a missing y
// reads as 0. Values are used as stored, also outside 0..1.
QPointF loadControlButtonPosition(const Settings& settings);
// The placement after a drag that left the centre at `center` (y from the
// top): the nearer side edge (exactly half-way goes right), the height kept
// but pulled into the travel.
QPointF snapControlButtonPosition(const QPointF& center, const QSizeF& in);
// Stores the placement, each value clamped to 0..1.
void saveControlButtonPosition(Settings& settings, double x, double y);

// The stored "retinaDesktop" choice; true unless a Boolean is stored.
bool retinaDesktopDefault(const Settings& settings);

}  // namespace qm
