#pragma once

#include "core/ControlMessage.h"

#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QSizeF>

#include <optional>
#include <vector>

namespace qm {

// How the remote screen turns local input into the host's input events: the
// picture's rectangle in the view, pointer positions as fractions of it, the
// scroll wheel, and which keys and buttons the host holds down for us. Free
// of widgets, so that every rule runs in a table.
//
// Keys come in as the wire's key codes (see MacKeyTable; wireCode() maps a
// native scan code). The local keyboard reports modifiers as presses and
// releases of their own keys, so a modifier is sent when its state changes
// and never twice in a row.
class RemoteInput {
 public:
  // Scroll steps of a line-based wheel are this many pixels on the host.
  static constexpr double kLineScrollFactor = 10;
  // One notch of a wheel, in Qt's eighths of a degree.
  static constexpr double kAngleUnitsPerStep = 120;

  // --- geometry
  // The picture aspect-fitted and centred in `bounds`; all of `bounds` while
  // the picture's size is unknown (zero or negative).
  static QRectF videoRect(const QSizeF& bounds, const QSizeF& videoSize);
  // `p` as fractions of `videoRect` (origin top left), each clamped to 0..1:
  // a point in a black band or outside the view lands on the picture's
  // nearest edge.
  static QPointF normalizedPoint(const QPointF& p, const QRectF& videoRect);
  // A wheel event: precise pixel deltas as they are; otherwise wheel steps
  // times kLineScrollFactor. Signs as the event gives them (positive y: away
  // from the user, up).
  static InputEvent scroll(const QPointF& pixelDelta, const QPoint& angleDelta);

  // --- keys
  // The wire's key code of a native scan code (an X keycode: evdev + 8), or
  // none for a key the wire has no code for.
  static std::optional<quint16> wireCode(quint32 nativeScanCode);

  // A key went down (auto-repeats included).
  std::vector<InputEvent> keyPressed(quint16 code, bool autoRepeat);
  // A key came up. Auto-repeat releases send nothing: the key is still held.
  std::vector<InputEvent> keyReleased(quint16 code, bool autoRepeat);
  // A key equivalent for the host: a press and an immediate release; the
  // key's own release later sends nothing.
  std::vector<InputEvent> shortcutPressed(quint16 code);

  // --- buttons
  std::vector<InputEvent> buttonPressed(MouseButton button, const QPointF& at);
  std::vector<InputEvent> buttonReleased(MouseButton button, const QPointF& at);

  // A release for everything held: keys, then mouse buttons, then modifiers,
  // each group in ascending order. Called when the view loses the keyboard
  // or its window stops being active, so nothing stays pressed on the host.
  std::vector<InputEvent> releaseAll();

  const QSet<quint16>& heldModifierCodes() const { return heldModifiers_; }
  const QSet<quint16>& heldKeyCodes() const { return heldKeys_; }
  const QSet<MouseButton>& heldButtons() const { return heldButtons_; }

 private:
  QSet<quint16> heldModifiers_;
  QSet<quint16> heldKeys_;
  QSet<MouseButton> heldButtons_;
  // Keys sent as a shortcut whose release is still to come.
  QSet<quint16> swallowRelease_;
};

}  // namespace qm
