#pragma once

#include "core/Clock.h"
#include "core/ControlMessage.h"
#include "host/DisplayPort.h"
#include "host/InputSink.h"

#include <QList>
#include <QPointF>
#include <QRect>
#include <QSet>
#include <QString>
#include <QThread>

#include <optional>
#include <vector>

namespace qm {

// Turns the viewer's input events into system input on one display: maps
// normalised positions onto it, keeps relative moves on a display, counts
// multiple clicks, carries fractions of scroll steps over, maps wire key codes
// to physical keys and types text as characters. It remembers every button
// and key the viewer holds, so that all of them can be released at once.
//
// Owned by the host session; every call comes from the thread that made it
// (the main thread), which it checks.
class InputInjector {
 public:
  // One unit of typing: a key pressed and released (Tab, Return), or a run of
  // at most kMaxChunkUnits UTF-16 units typed as characters.
  struct TextChunk {
    enum class Kind { key, unicode };
    Kind kind = Kind::unicode;
    quint16 code = 0;  // key
    QString units;     // unicode
    static TextChunk key(quint16 code) { return {Kind::key, code, {}}; }
    static TextChunk unicode(QString units) { return {Kind::unicode, 0, std::move(units)}; }
    friend bool operator==(const TextChunk&, const TextChunk&) = default;
  };
  static constexpr int kMaxChunkUnits = 20;
  // Presses at most this far apart (points, on each axis) count together.
  static constexpr double kClickSlop = 4;

  InputInjector(InputSink& sink, DisplayPort& displays, DisplayId displayID,
                const Clock& clock = Clock::system());
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // The display that normalised positions map onto. The owner releases
  // everything before it moves input to another display.
  DisplayId displayID() const { return displayID_; }
  void setDisplayID(DisplayId id) { displayID_ = id; }

  // Posts what one event asks for; implausible events are dropped.
  void apply(const InputEvent& event);
  // Releases every button and key the viewer holds: buttons at the pointer,
  // then ordinary keys, then modifier keys.
  void releaseAll();

  QSet<MouseButton> buttonsDown() const { return buttonsDown_; }
  QSet<quint16> keysDown() const { return keysDown_; }
  QSet<quint16> modifierKeysDown() const { return modifierKeysDown_; }

  // The pure parts, public for tests.
  // Normalised (x, y), clamped to 0..1, onto `bounds`; 1.0 is the last pixel.
  static QPointF point(const QRect& bounds, double x, double y);
  // `p` unchanged when a display holds it (or there is none), else the
  // nearest point inside a display; the earlier display wins a tie.
  static QPointF clampToDisplays(QPointF p, const std::vector<QRect>& displays);
  // Tab becomes key 48, CR and LF each key 36; the rest runs of at most
  // kMaxChunkUnits units that never split a surrogate pair.
  static QList<TextChunk> chunks(QStringView text);

 private:
  void checkThread() const;
  std::optional<QRect> displayBounds();
  QPointF pointerOrOrigin();
  void moveTo(double x, double y);
  void moveBy(double dx, double dy);
  void button(MouseButton button, bool down, std::optional<QPointF> at);
  int clickCount(MouseButton button, QPointF at);
  void scroll(double dx, double dy);
  void key(quint16 code, bool down);
  void type(const QString& text);

  struct LastClick {
    MouseButton button;
    Duration time;
    QPointF at;
    int count;
  };

  InputSink& sink_;
  DisplayPort& displays_;
  const Clock& clock_;
  QThread* const thread_;
  DisplayId displayID_;
  QSet<MouseButton> buttonsDown_;
  QSet<quint16> modifierKeysDown_;
  QSet<quint16> keysDown_;
  double scrollRemainderX_ = 0;
  double scrollRemainderY_ = 0;
  std::optional<LastClick> lastClick_;
};

}  // namespace qm
