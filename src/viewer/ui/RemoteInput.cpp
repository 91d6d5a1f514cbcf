/*
 * Maps pointer positions and wheel deltas with pure functions, and tracks keys and buttons in sets
 * that decide which events go out. The press and release methods update the sets and return events
 * in sending order; nothing is sent from here, so the caller delivers them or drops them.
 * releaseAll() turns what is still held into releases and empties the sets.
 */
#include "viewer/ui/RemoteInput.h"

#include "core/MacKeyTable.h"
#include "core/Sorted.h"

#include <algorithm>
#include <cmath>

namespace qm {
namespace {

// X keycodes are evdev codes shifted by 8.
constexpr quint32 kEvdevOffset = 8;

InputEvent key(quint16 code, bool down) {
  return InputEvent::Key{code, down};
}

}  // namespace

QRectF RemoteInput::videoRect(const QSizeF& bounds, const QSizeF& videoSize) {
  const double w = videoSize.width(), h = videoSize.height();
  // Written as negations so that NaN sizes also take this path.
  if (!(w > 0) || !(h > 0)) return QRectF(QPointF(0, 0), bounds);
  // The smaller ratio fits both sides: a 1600 x 800 picture in 1000 x 1000 is scaled by 0.625 to
  // 1000 x 500 and starts at y = 250.
  const double s = std::min(bounds.width() / w, bounds.height() / h);
  const double width = w * s, height = h * s;
  return QRectF((bounds.width() - width) * 0.5, (bounds.height() - height) * 0.5, width, height);
}

QPointF RemoteInput::normalizedPoint(const QPointF& p, const QRectF& r) {
  const double x = (p.x() - r.left()) / std::max(r.width(), 1.0);
  const double y = (p.y() - r.top()) / std::max(r.height(), 1.0);
  return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

InputEvent RemoteInput::scroll(const QPointF& pixelDelta, const QPoint& angleDelta) {
  if (!pixelDelta.isNull()) return InputEvent::Scroll{pixelDelta.x(), pixelDelta.y()};
  // An angle of 120 is one step and gives 10; -60 gives -5.
  return InputEvent::Scroll{angleDelta.x() / kAngleUnitsPerStep * kLineScrollFactor,
                            angleDelta.y() / kAngleUnitsPerStep * kLineScrollFactor};
}

std::optional<quint16> RemoteInput::wireCode(quint32 nativeScanCode) {
  // The subtraction below is unsigned and would wrap round for codes under 8.
  if (nativeScanCode <= kEvdevOffset) return std::nullopt;
  return MacKeyTable::fromEvdev(int(nativeScanCode - kEvdevOffset));
}

std::vector<InputEvent> RemoteInput::keyPressed(quint16 code, bool autoRepeat) {
  if (code == mackey::kCapsLock) {
    // The host toggles its lock on a press and a release, so one physical
    // press toggles it once; its release adds nothing.
    if (autoRepeat) return {};
    return {key(code, true), key(code, false)};
  }
  if (MacKeyTable::isModifier(code)) {
    if (heldModifiers_.contains(code)) return {};
    heldModifiers_.insert(code);
    return {key(code, true)};
  }
  // Pressed again as a plain key: its release must reach the host.
  swallowRelease_.remove(code);
  heldKeys_.insert(code);
  return {key(code, true)};
}

std::vector<InputEvent> RemoteInput::keyReleased(quint16 code, bool autoRepeat) {
  if (autoRepeat || code == mackey::kCapsLock) return {};
  if (MacKeyTable::isModifier(code)) {
    // A modifier already released by releaseAll() is no longer in the set, so its late physical
    // release sends nothing.
    if (!heldModifiers_.remove(code)) return {};
    return {key(code, false)};
  }
  if (swallowRelease_.remove(code)) return {};
  heldKeys_.remove(code);
  return {key(code, false)};
}

std::vector<InputEvent> RemoteInput::shortcutPressed(quint16 code) {
  // The returned pair already releases the key, so releaseAll() must not do so again.
  heldKeys_.remove(code);
  swallowRelease_.insert(code);
  return {key(code, true), key(code, false)};
}

std::vector<InputEvent> RemoteInput::buttonPressed(MouseButton button, const QPointF& at) {
  heldButtons_.insert(button);
  return {InputEvent::Button{button, true, at.x(), at.y()}};
}

std::vector<InputEvent> RemoteInput::buttonReleased(MouseButton button, const QPointF& at) {
  heldButtons_.remove(button);
  return {InputEvent::Button{button, false, at.x(), at.y()}};
}

std::vector<InputEvent> RemoteInput::releaseAll() {
  std::vector<InputEvent> out;
  // QSet has no fixed order, hence the sort. Modifiers go last, so plain keys come up while the
  // held modifiers are still down.
  for (quint16 code : sorted(heldKeys_)) out.push_back(key(code, false));
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
    // Where the pointer is now: the host keeps its position.
    if (heldButtons_.contains(b)) out.push_back(InputEvent::Button{b, false, std::nullopt, std::nullopt});
  }
  for (quint16 code : sorted(heldModifiers_)) out.push_back(key(code, false));
  heldKeys_.clear();
  heldButtons_.clear();
  heldModifiers_.clear();
  swallowRelease_.clear();
  return out;
}

}  // namespace qm
