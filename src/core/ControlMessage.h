#pragma once

#include "core/Overloaded.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QList>
#include <QString>

#include <optional>
#include <type_traits>
#include <variant>

// The messages on the two data channels, "ctl" and "mv". Each message is one
// ControlMessage, written as one compact UTF-8 JSON text in one binary
// data-channel message (receivers accept either flag). The JSON form is keyed:
// one member named after the kind, its value an object of the kind's values
// (an unlabelled value under "_0", {} for a kind without values, absent
// optionals left out):
//
//   {"input":{"_0":{"moveTo":{"x":0.5,"y":0.5}}}}
//   {"textFocus":{"active":false}}
//
// Construction and matching:
//
//   ControlMessage m = ControlMessage::Cursor{0.25, 0.75};
//   if (auto* c = m.as<ControlMessage::Cursor>()) ...
//   std::visit(Overloaded{...}, m.value);
namespace qm {

// A received data-channel message larger than this is dropped unread, by
// either side.
inline constexpr qsizetype kMaxControlMessageBytes = 263'168;
// Clipboard text goes on "ctl" only up to this many UTF-8 bytes.
inline constexpr qsizetype kMaxClipboardBytes = 262'144;

enum class MouseButton { left, right, middle };

// "left", "right" or "middle".
QLatin1StringView mouseButtonName(MouseButton button);
// The button of exactly one of those texts, else none.
std::optional<MouseButton> mouseButtonFromName(QStringView name);
inline size_t qHash(MouseButton button, size_t seed = 0) {
  return ::qHash(static_cast<int>(button), seed);
}

// What the host's desktop does on request, in place of the key combinations
// another host takes for it: the workspace before or after the current one,
// or the overview of its windows.
enum class DesktopAction { previous, overview, next };

// "previous", "overview" or "next".
QLatin1StringView desktopActionName(DesktopAction action);
// The action of exactly one of those texts, else none.
std::optional<DesktopAction> desktopActionFromName(QStringView name);

// More displays than any machine has: the viewer refuses a longer list.
inline constexpr qsizetype kMaxDisplays = 64;

// One display of the host.
struct DisplayDescriptor {
  quint32 id = 0;  // also the descriptor's identity in lists
  QString name;
  qint64 pixelWidth = 0;
  qint64 pixelHeight = 0;
  qint64 pointWidth = 0;
  qint64 pointHeight = 0;
  bool isMain = false;
  bool isVirtual = false;  // made by the application

  friend bool operator==(const DisplayDescriptor&, const DisplayDescriptor&) = default;
};

// One input action from the viewer.
struct InputEvent {
  // Normalised position on the shared display (0 to 1, origin top left).
  struct MoveTo {
    double x = 0;
    double y = 0;
    friend bool operator==(const MoveTo&, const MoveTo&) = default;
  };
  // Relative move in points.
  struct MoveBy {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const MoveBy&, const MoveBy&) = default;
  };
  // Press or release, optionally at a normalised position.
  struct Button {
    MouseButton button = MouseButton::left;
    bool down = false;
    std::optional<double> x{};
    std::optional<double> y{};
    friend bool operator==(const Button&, const Button&) = default;
  };
  // Scroll delta in pixels.
  struct Scroll {
    double dx = 0;
    double dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  // A virtual key code of the wire's key table (0 to 127 are plausible).
  struct Key {
    quint16 code = 0;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    QString text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The longest plausible text, in UTF-16 units.
  static constexpr qsizetype kMaxTextUnits = 4096;

  using Value = std::variant<MoveTo, MoveBy, Button, Scroll, Key, Text>;
  Value value;

  InputEvent() : value(MoveTo{}) {}
  template <AlternativeOf<Value> T>
  InputEvent(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // Whether the host may act on the event. Bounds are inclusive; NaN and
  // infinities are never plausible: moveTo |x|,|y| <= 2; button each present
  // coordinate <= 2; moveBy and scroll |dx|,|dy| <= 20000; key code < 128;
  // text at most 4096 UTF-16 units. Button and `down` are not examined.
  bool isPlausible() const;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct ControlMessage {
  // viewer → host; moveTo and moveBy go on "mv" while it is open.
  struct Input {
    InputEvent event;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct SelectDisplay {
    quint32 id = 0;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  // The video size the viewer wants, in pixels.
  struct Viewport {
    qint64 pixelWidth = 0;
    qint64 pixelHeight = 0;
    friend bool operator==(const Viewport&, const Viewport&) = default;
  };
  struct RequestClipboard {
    friend bool operator==(const RequestClipboard&, const RequestClipboard&) = default;
  };
  // The viewer's screen in points for the high-resolution desktop; 0 by 0 turns it off.
  struct Retina {
    qint64 pointWidth = 0;
    qint64 pointHeight = 0;
    friend bool operator==(const Retina&, const Retina&) = default;
  };
  // Either direction.
  struct Clipboard {
    QString text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  // host → viewer: every display, and the id of the shared one. A host of
  // this system also says which desktop actions it takes ("desktopActions",
  // a member other readers ignore); a host that says nothing takes the key
  // combinations for them.
  struct Displays {
    QList<DisplayDescriptor> displays;
    quint32 current = 0;
    std::optional<QList<DesktopAction>> desktopActions{};
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  struct CaptureBlocked {
    friend bool operator==(const CaptureBlocked&, const CaptureBlocked&) = default;
  };
  struct CaptureResumed {
    friend bool operator==(const CaptureResumed&, const CaptureResumed&) = default;
  };
  // The pointer's normalised position; host → viewer on "mv".
  struct Cursor {
    double x = 0;
    double y = 0;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  // The focused text field, normalised to the display; the rectangle is absent when unknown.
  struct TextFocus {
    bool active = false;
    std::optional<double> x{};
    std::optional<double> y{};
    std::optional<double> width{};
    std::optional<double> height{};
    friend bool operator==(const TextFocus&, const TextFocus&) = default;
  };

  // viewer → host, only to a host that listed the action in "displays".
  struct Desktop {
    DesktopAction action = DesktopAction::overview;
    friend bool operator==(const Desktop&, const Desktop&) = default;
  };

  using Value = std::variant<Input, SelectDisplay, Viewport, RequestClipboard, Retina, Clipboard, Displays,
                             CaptureBlocked, CaptureResumed, Cursor, TextFocus, Desktop>;
  Value value;

  ControlMessage() : value(RequestClipboard{}) {}
  template <AlternativeOf<Value> T>
  ControlMessage(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // The compact JSON bytes, or none when a double is not finite (JSON has no
  // form for NaN or infinity).
  std::optional<QByteArray> encode() const;

  // The message in `bytes`, or none when they are not exactly one valid
  // message. `error`, when given, receives why (never shown or logged); an
  // object without exactly one kind key gives json::kKindCountError.
  // Never throws; pure, so it may run on any thread.
  static std::optional<ControlMessage> decode(QByteArrayView bytes, QString* error = nullptr);

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

}  // namespace qm
