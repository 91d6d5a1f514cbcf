/*
 * Shows a shared display through a HiDPI software display: the shared one becomes a mirror of it,
 * and the windows are scaled across and later back. The calls build on each other: create()
 * records the old layout, mirror() moves the windows and remembers where each was put, and
 * remove() uses both to return them. The mutex covers just the id and the size; the other state is
 * unguarded, so these calls must not overlap.
 */
#include "host/HiDpiDesktop.h"

#include "core/Log.h"

#include <cmath>

namespace qm {

// displays_ has to be declared before manager_, as it copies the pointer that manager_ then takes
// by move.
HiDpiDesktop::HiDpiDesktop(std::shared_ptr<DisplayPort> displays, WindowLayout& windows, Sleeper& sleeper,
                           DisplayRegistry& registry)
    : displays_(displays),
      windows_(windows),
      sleeper_(sleeper),
      manager_(std::move(displays), false, registry) {}

// Windows are not scaled back here; that takes remove().
HiDpiDesktop::~HiDpiDesktop() {
  // The manager would end the display too, but leave it in the registry.
  manager_.removeAll();
}

std::optional<DisplayId> HiDpiDesktop::displayID() const {
  std::lock_guard lock(mutex_);
  return displayID_;
}

std::optional<QSizeF> HiDpiDesktop::points() const {
  std::lock_guard lock(mutex_);
  return points_;
}

QRectF HiDpiDesktop::boundsOf(DisplayId id) const {
  if (auto d = displays_->find(id)) return QRectF(d->bounds);
  return {};
}

// Position and size scale separately: from 2000x1000 to 1000x500, both at the origin, a frame at
// (200, 100) sized 800x600 becomes (100, 50) sized 400x300.
QRectF HiDpiDesktop::map(const QRectF& f, const QRectF& from, const QRectF& to) {
  if (from.width() <= 0 || from.height() <= 0) return f;
  const double kx = to.width() / from.width(), ky = to.height() / from.height();
  return QRectF(std::round(to.x() + (f.x() - from.x()) * kx), std::round(to.y() + (f.y() - from.y()) * ky),
                std::round(f.width() * kx), std::round(f.height() * ky));
}

std::optional<DisplayId> HiDpiDesktop::create(double pointWidth, double pointHeight,
                                              DisplayId sharedDisplay) {
  // Bounds and windows are read before the new display exists, since mirror() scales from this
  // earlier layout.
  sharedBounds_ = boundsOf(sharedDisplay);
  windowsBefore_ = windows_.windows();
  const auto id = manager_.create(int(pointWidth), int(pointHeight), true, QString::fromLatin1(kDisplayName));
  if (!id) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    displayID_ = id;
    points_ = QSizeF(pointWidth, pointHeight);
  }
  sleeper_.sleep(kAfterCreate);
  return id;
}

bool HiDpiDesktop::mirror(DisplayId sharedDisplay) {
  const auto retina = displayID();
  if (!retina) return false;
  for (int attempt = 1;; ++attempt) {
    if (displays_->configureMirror(sharedDisplay, *retina)) break;
    log::host(QStringLiteral("retina mirroring attempt %1 refused").arg(attempt));
    sleeper_.sleep(kAfterRefusal);
    // Giving up keeps the display and the recorded windows, so mirror() can be tried again or
    // remove() called.
    if (attempt == kMirrorAttempts) return false;
  }
  // unmirror() clears mirrored_, while lastShared_ stays so that a later remove() still knows
  // where the windows return.
  mirrored_ = lastShared_ = sharedDisplay;
  sleeper_.sleep(kAfterMirror);
  hiDpiBounds_ = boundsOf(*retina);

  std::vector<WindowLayout::Window> moving;
  for (const auto& w : windowsBefore_) {
    // Only the windows that were on the shared display; those of other
    // monitors stay where they are.
    const QPointF centre = w.frame.center();
    // The right and bottom edges are exclusive, so a centre on the border of two adjacent monitors
    // counts for one.
    if (centre.x() >= sharedBounds_.left() && centre.x() < sharedBounds_.right() &&
        centre.y() >= sharedBounds_.top() && centre.y() < sharedBounds_.bottom()) {
      moving.push_back(w);
    }
  }
  windowsBefore_.clear();

  placed_.clear();
  std::vector<WindowLayout::Window> targets;
  for (const auto& w : moving) {
    const QRectF target = map(w.frame, sharedBounds_, hiDpiBounds_);
    placed_.push_back({w.element, w.frame, target, std::nullopt});
    targets.push_back({w.element, target});
  }
  windows_.apply(targets);
  log::host(QStringLiteral("retina desktop: %1 windows scaled onto it").arg(placed_.size()));
  return true;
}

void HiDpiDesktop::unmirror() {
  if (!mirrored_) return;
  for (auto& p : placed_) p.lastOnHiDpi = windows_.frame(p.element);
  displays_->configureMirror(*mirrored_, std::nullopt);  // a refusal changes nothing we could act on
  mirrored_.reset();
}

void HiDpiDesktop::remove() {
  unmirror();
  std::optional<DisplayId> gone;
  {
    // The id is cleared before the display is removed, so other threads stop getting it first.
    std::lock_guard lock(mutex_);
    gone = displayID_;
    displayID_.reset();
    points_.reset();
  }
  if (gone) manager_.remove(*gone);
  windowsBefore_.clear();
  std::vector<Placed> taken = std::move(placed_);
  placed_.clear();
  const auto returnTo = lastShared_;  // the display that mirrored it, if any did
  lastShared_.reset();
  if (taken.empty() || !returnTo) return;

  sleeper_.sleep(kAfterRemove);
  QRectF to = boundsOf(*returnTo);
  // A display that went away meanwhile has no bounds: scaling onto nothing
  // would shrink every window to a point. Put them back as they were.
  if (to.width() <= 0 || to.height() <= 0) to = sharedBounds_;

  std::vector<WindowLayout::Window> frames;
  for (const Placed& p : taken) {
    // An untouched window returns from its original frame, which avoids rounding twice: a width of
    // 1001 halved gives 501, and doubled again 1002. A moved one keeps its new relative place.
    const bool movedByUser = p.lastOnHiDpi && WindowLayout::distance(*p.lastOnHiDpi, p.target) > kMovedByUser;
    frames.push_back({p.element, movedByUser ? map(*p.lastOnHiDpi, hiDpiBounds_, to)
                                             : map(p.original, sharedBounds_, to)});
  }
  windows_.apply(frames);
  log::host(QStringLiteral("retina desktop removed, %1 windows scaled back").arg(taken.size()));
}

}  // namespace qm
