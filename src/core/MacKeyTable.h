#pragma once

#include <QList>
#include <QtGlobal>

#include <optional>

// Key codes on the wire are macOS virtual key codes of physical keys (ANSI
// positions: 0 is the key where "A" sits, 12 where "Q" sits), whatever the
// keyboard layout. Linux names physical keys by evdev codes; an X keycode is
// the evdev code + 8. This is the one table between the two, used by the host
// to inject keys and by the viewer to turn local keys into wire codes.
//
// Modifiers map by position: Command <-> Super (Meta), Option <-> Alt,
// Control <-> Control, Shift <-> Shift. Codes with no Linux key (Function,
// the unused gaps) have no entry; such keys are dropped, never sent.
namespace qm {

namespace mackey {
inline constexpr quint16 kA = 0;
inline constexpr quint16 kX = 7;
inline constexpr quint16 kC = 8;
inline constexpr quint16 kV = 9;
inline constexpr quint16 kReturn = 36;
inline constexpr quint16 kTab = 48;
inline constexpr quint16 kSpace = 49;
inline constexpr quint16 kDelete = 51;  // Backspace
inline constexpr quint16 kEscape = 53;
inline constexpr quint16 kRightCommand = 54;
inline constexpr quint16 kCommand = 55;
inline constexpr quint16 kShift = 56;
inline constexpr quint16 kCapsLock = 57;
inline constexpr quint16 kOption = 58;
inline constexpr quint16 kControl = 59;
inline constexpr quint16 kRightShift = 60;
inline constexpr quint16 kRightOption = 61;
inline constexpr quint16 kRightControl = 62;
inline constexpr quint16 kFunction = 63;
inline constexpr quint16 kLeftArrow = 123;
inline constexpr quint16 kRightArrow = 124;
inline constexpr quint16 kDownArrow = 125;
inline constexpr quint16 kUpArrow = 126;
}  // namespace mackey

class MacKeyTable {
 public:
  // The evdev code of a wire key code, or none when Linux has no such key.
  static std::optional<int> toEvdev(quint16 macCode);
  // The wire key code of an evdev code, or none. Every code that toEvdev()
  // gives maps back to the code it came from; a few PC keys without a Mac
  // counterpart map to the key a Mac gives them (Print Screen -> F13,
  // Scroll Lock -> F14, Pause -> F15), which then maps forward to F13..F15.
  static std::optional<quint16> fromEvdev(int evdevCode);

  // Codes 54 to 63: the Command, Shift, Caps Lock, Option, Control and
  // Function keys, left and right.
  static bool isModifier(quint16 macCode) { return macCode >= 54 && macCode <= 63; }

  // Every wire code that has an evdev code, ascending.
  static QList<quint16> mappedCodes();
};

}  // namespace qm
