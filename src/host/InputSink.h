#pragma once

#include "core/Clock.h"
#include "core/ControlMessage.h"

#include <QPointF>
#include <QString>

#include <optional>

namespace qm {

// Where injected input goes: the system's pointer and keyboard. Linux:
// platform/x11/X11InputSink (XTest); tests: a recording fake. Positions are
// global display coordinates (root-window pixels on X11). Operations are
// posted in call order and never block on the input itself; a sink that
// cannot post an event drops it.
class InputSink {
 public:
  virtual ~InputSink() = default;

  // The pointer's position now, counting moves posted but not yet carried
  // out; none when it cannot be read.
  virtual std::optional<QPointF> pointerLocation() = 0;
  virtual void movePointer(QPointF to) = 0;
  // `clickCount` is 1 for a single press, 2 for the second of a double
  // click, and so on; sinks whose system counts clicks itself ignore it.
  virtual void button(MouseButton button, bool down, QPointF at, int clickCount) = 0;
  // Whole scroll steps: positive `vertical` scrolls up (towards the top of a
  // document), positive `horizontal` to the left.
  virtual void scroll(int vertical, int horizontal) = 0;
  // How many pixels of a scroll delta make one step.
  virtual double scrollStepPixels() const = 0;
  // A physical key by its Linux evdev code.
  virtual void key(int evdevCode, bool down) = 0;
  // Types text as characters rather than keys: "é" arrives as "é" whatever
  // the keyboard layout. Characters the system cannot type (control
  // characters) are left out. The caller releases held modifiers first, or
  // the characters arrive as shortcuts.
  virtual void typeText(const QString& text) = 0;
  // Presses closer in time than this count as one multiple click.
  virtual Duration doubleClickInterval() = 0;
};

}  // namespace qm
