/*
 * Writes control messages as compact JSON bytes and reads them back, and judges separately whether
 * an input event lies within bounds. Encoding visits the variant and streams each member straight
 * into one JsonWriter. Decoding parses the bytes into an object, then hands a single Reader down
 * through readMessage, readInput and readDisplay. That Reader is the only shared state: it
 * remembers the first failure while reading goes on with neutral values, so a message counts only
 * after decode has checked it. Decoding does not call isPlausible, so code that acts on an input
 * event has to ask for that itself.
 */
#include "core/ControlMessage.h"

#include "core/Json.h"

#include <QJsonArray>
#include <QJsonObject>

#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace qm {

QLatin1StringView mouseButtonName(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return QLatin1StringView("left");
    case MouseButton::right:
      return QLatin1StringView("right");
    case MouseButton::middle:
      return QLatin1StringView("middle");
  }
  // Reached only if `button` holds a value outside the enumerators. Leaving out a default case
  // lets the compiler warn when a new button has no name here.
  return QLatin1StringView("left");
}

std::optional<MouseButton> mouseButtonFromName(QStringView name) {
  // Searches the forward names, so both directions share one spelling and the match is exact:
  // "Left" gives none. The list is kept by hand; a button added to the enum but not here would
  // encode and then fail to decode.
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle})
    if (name == mouseButtonName(b)) return b;
  return std::nullopt;
}

QLatin1StringView desktopActionName(DesktopAction action) {
  switch (action) {
    case DesktopAction::previous:
      return QLatin1StringView("previous");
    case DesktopAction::overview:
      return QLatin1StringView("overview");
    case DesktopAction::next:
      return QLatin1StringView("next");
  }
  return QLatin1StringView("overview");
}

// The inverse of desktopActionName, with the same hand-kept list as for the buttons. An empty
// string matches no action, which readDesktopActions relies on for entries that are not strings.
std::optional<DesktopAction> desktopActionFromName(QStringView name) {
  for (DesktopAction a : {DesktopAction::previous, DesktopAction::overview, DesktopAction::next})
    if (name == desktopActionName(a)) return a;
  return std::nullopt;
}

// Plausibility

namespace {

// The bound holds for both signs: with 2.0, -2.0 passes and 2.01 does not.
bool within(double v, double bound) {
  return std::isfinite(v) && std::fabs(v) <= bound;
}
// An absent coordinate counts as plausible, so a button event that carries only x is judged by x
// alone.
bool withinIfPresent(const std::optional<double>& v, double bound) {
  return !v || within(*v, bound);
}

// Wider than the 0 to 1 range of the display, so a position somewhat outside the edge still
// passes. Nothing here clamps it; the code that uses the position has to cope with values such as
// -0.3 or 1.4.
constexpr double kMaxNormalised = 2.0;
constexpr double kMaxDelta = 20000.0;
constexpr int kKeyCodeLimit = 128;

}  // namespace

// Each alternative needs its own branch: std::visit does not compile if one is left uncovered, so
// a new event kind cannot slip through unjudged. The key code is unsigned, so its upper limit is
// the whole test: 127 passes, 128 does not.
bool InputEvent::isPlausible() const {
  return std::visit(
      Overloaded{
          [](const MoveTo& e) { return within(e.x, kMaxNormalised) && within(e.y, kMaxNormalised); },
          [](const MoveBy& e) { return within(e.dx, kMaxDelta) && within(e.dy, kMaxDelta); },
          [](const Button& e) {
            return withinIfPresent(e.x, kMaxNormalised) && withinIfPresent(e.y, kMaxNormalised);
          },
          [](const Scroll& e) { return within(e.dx, kMaxDelta) && within(e.dy, kMaxDelta); },
          [](const Key& e) { return e.code < kKeyCodeLimit; },
          // QString counts UTF-16 units: a character outside the BMP counts twice.
          [](const Text& e) { return e.text.size() <= InputEvent::kMaxTextUnits; },
      },
      value);
}

// Encoding

namespace {

using json::JsonWriter;
using L1 = QLatin1StringView;

// An absent value leaves no member behind, not even null. optionalNumber reads a missing member
// and a null one alike, so the value survives the round trip as absent.
void writeOptional(JsonWriter& w, L1 key, const std::optional<double>& v) {
  if (v) w.member(key, *v);
}

// Writes one complete object holding one kind key, for example {"key":{"code":36,"down":true}}.
// The caller must just have written the key it belongs to, as encode does with "_0".
void writeInput(JsonWriter& w, const InputEvent& event) {
  w.beginObject();
  std::visit(
      Overloaded{
          [&](const InputEvent::MoveTo& e) {
            w.key(L1("moveTo")).beginObject().member(L1("x"), e.x).member(L1("y"), e.y).endObject();
          },
          [&](const InputEvent::MoveBy& e) {
            w.key(L1("moveBy")).beginObject().member(L1("dx"), e.dx).member(L1("dy"), e.dy).endObject();
          },
          [&](const InputEvent::Button& e) {
            w.key(L1("button")).beginObject();
            w.member(L1("_0"), mouseButtonName(e.button)).member(L1("down"), e.down);
            writeOptional(w, L1("x"), e.x);
            writeOptional(w, L1("y"), e.y);
            w.endObject();
          },
          [&](const InputEvent::Scroll& e) {
            w.key(L1("scroll")).beginObject().member(L1("dx"), e.dx).member(L1("dy"), e.dy).endObject();
          },
          [&](const InputEvent::Key& e) {
            w.key(L1("key")).beginObject();
            w.member(L1("code"), qint64(e.code)).member(L1("down"), e.down).endObject();
          },
          [&](const InputEvent::Text& e) {
            w.key(L1("text")).beginObject().member(L1("_0"), QStringView(e.text)).endObject();
          },
      },
      event.value);
  w.endObject();
}

void writeDisplay(JsonWriter& w, const DisplayDescriptor& d) {
  w.beginObject();
  // qint64 holds the full quint32 range, so an id such as 4294967295 is written as that positive
  // number.
  w.member(L1("id"), qint64(d.id)).member(L1("name"), QStringView(d.name));
  w.member(L1("pixelWidth"), d.pixelWidth).member(L1("pixelHeight"), d.pixelHeight);
  w.member(L1("pointWidth"), d.pointWidth).member(L1("pointHeight"), d.pointHeight);
  w.member(L1("isMain"), d.isMain).member(L1("isVirtual"), d.isVirtual);
  w.endObject();
}

}  // namespace

// The kind names and member names written here must match those that readMessage and readInput
// look up, since nothing else ties the two sides together. The result is not compared with
// kMaxControlMessageBytes, and input events are written without asking isPlausible; both are left
// to the caller.
std::optional<QByteArray> ControlMessage::encode() const {
  JsonWriter w;
  w.beginObject();
  std::visit(
      Overloaded{
          [&](const Input& m) {
            w.key(L1("input")).beginObject().key(L1("_0"));
            writeInput(w, m.event);
            w.endObject();
          },
          [&](const SelectDisplay& m) {
            w.key(L1("selectDisplay")).beginObject().member(L1("id"), qint64(m.id)).endObject();
          },
          [&](const Viewport& m) {
            w.key(L1("viewport")).beginObject();
            w.member(L1("pixelWidth"), m.pixelWidth).member(L1("pixelHeight"), m.pixelHeight).endObject();
          },
          [&](const RequestClipboard&) { w.key(L1("requestClipboard")).beginObject().endObject(); },
          [&](const Retina& m) {
            w.key(L1("retina")).beginObject();
            w.member(L1("pointWidth"), m.pointWidth).member(L1("pointHeight"), m.pointHeight).endObject();
          },
          [&](const Clipboard& m) {
            w.key(L1("clipboard")).beginObject().member(L1("_0"), QStringView(m.text)).endObject();
          },
          [&](const Displays& m) {
            w.key(L1("displays")).beginObject().key(L1("_0")).beginArray();
            for (const DisplayDescriptor& d : m.displays) writeDisplay(w, d);
            w.endArray().member(L1("current"), qint64(m.current));
            // Present but empty is written as [], which differs from leaving the member out: the
            // first says that the host takes no actions, the second that it said nothing. Decoding
            // keeps the two apart.
            if (m.desktopActions) {
              w.key(L1("desktopActions")).beginArray();
              for (DesktopAction a : *m.desktopActions) w.value(desktopActionName(a));
              w.endArray();
            }
            w.endObject();
          },
          [&](const CaptureBlocked&) { w.key(L1("captureBlocked")).beginObject().endObject(); },
          [&](const CaptureResumed&) { w.key(L1("captureResumed")).beginObject().endObject(); },
          [&](const Cursor& m) {
            w.key(L1("cursor")).beginObject().member(L1("x"), m.x).member(L1("y"), m.y).endObject();
          },
          [&](const TextFocus& m) {
            w.key(L1("textFocus")).beginObject().member(L1("active"), m.active);
            writeOptional(w, L1("x"), m.x);
            writeOptional(w, L1("y"), m.y);
            writeOptional(w, L1("width"), m.width);
            writeOptional(w, L1("height"), m.height);
            w.endObject();
          },
          [&](const Desktop& m) {
            w.key(L1("desktop")).beginObject().member(L1("_0"), desktopActionName(m.action)).endObject();
          },
      },
      value);
  w.endObject();
  return w.finish();
}

// Decoding

namespace {

// The position of a name is the case number in readMessage, so the order must not change without
// the switch: "displays" is 6 and "desktop" is 11. "textFocus", at 10, is read by the default
// branch, so a kind appended here without a case of its own would be read as a text focus.
constexpr std::array<L1, 12> kMessageKinds{
    L1("input"),          L1("selectDisplay"), L1("viewport"),  L1("requestClipboard"),
    L1("retina"),         L1("clipboard"),     L1("displays"),  L1("captureBlocked"),
    L1("captureResumed"), L1("cursor"),        L1("textFocus"), L1("desktop")};
// Positions again serve as case numbers, this time in readInput, where "text" at 5 falls to the
// default branch.
constexpr std::array<L1, 6> kInputKinds{L1("moveTo"), L1("moveBy"), L1("button"),
                                        L1("scroll"), L1("key"),    L1("text")};

// Reads the values of one message strictly: the first failure is kept and
// every later read returns a neutral value, so callers check once at the end.
class Reader {
 public:
  bool failed() const { return failed_; }
  const QString& error() const { return error_; }

  // Keeps the first reason and ignores later ones, which are often only its consequences. For
  // {"moveTo":{}} both coordinates are missing, and the error names "x" because braced
  // initialisers are evaluated from left to right.
  void fail(const QString& why) {
    if (failed_) return;
    failed_ = true;
    error_ = why;
  }

  // The one member of `object` whose key names a kind, as (index, value object).
  std::optional<std::pair<size_t, QJsonObject>> kind(const QJsonObject& object, std::span<const L1> kinds) {
    QString why;
    auto found = json::keyedKind(object, kinds, &why);
    if (!found) fail(why);
    return found;
  }

  // The 0 returned for a missing member is only a filler. It looks like a real coordinate, so the
  // result must not be used before failed() has been checked.
  double number(const QJsonObject& o, L1 key) {
    return present(o, key) ? checkedNumber(o.value(key), key) : 0;
  }

  // Only a missing or null member reads as absent. A value that is there but is not a number fails
  // the whole message instead of being dropped.
  std::optional<double> optionalNumber(const QJsonObject& o, L1 key) {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return checkedNumber(v, key);
  }

  // A value out of range is recorded as a failure and replaced by 0, so the narrowing casts at the
  // callers do not wrap. An id of 4294967296 is refused; cast directly to quint32 it would have
  // become display 0.
  qint64 integer(const QJsonObject& o, L1 key, qint64 min, qint64 max) {
    if (!present(o, key)) return 0;
    const auto n = json::integer(o.value(key), min, max);
    if (!n) fail(QStringLiteral("\"%1\" is not a whole number in range").arg(key));
    return n.value_or(0);
  }
  quint32 uint32(const QJsonObject& o, L1 key) {
    return quint32(integer(o, key, 0, std::numeric_limits<quint32>::max()));
  }
  // Only the range of the type is enforced, so zero and negative sizes decode. Zero has a meaning
  // in Retina; users of the other sizes must apply their own limits.
  qint64 int64(const QJsonObject& o, L1 key) {
    return integer(o, key, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
  }

  bool boolean(const QJsonObject& o, L1 key) {
    if (!present(o, key)) return false;
    const QJsonValue v = o.value(key);
    // There is no conversion from other types: 1 and "true" fail. toBool below then returns false
    // as the neutral value.
    if (!v.isBool()) fail(QStringLiteral("\"%1\" is not a boolean").arg(key));
    return v.toBool();
  }

  QString string(const QJsonObject& o, L1 key) {
    if (!present(o, key)) return {};
    const QJsonValue v = o.value(key);
    // An empty string is a value and passes; only a missing member, null or another type fails.
    if (!v.isString()) fail(QStringLiteral("\"%1\" is not a string").arg(key));
    return v.toString();
  }

  // A required member: missing or null fails.
  bool present(const QJsonObject& o, L1 key) {
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull()) {
      fail(QStringLiteral("\"%1\" is missing").arg(key));
      return false;
    }
    return true;
  }

 private:
  double checkedNumber(const QJsonValue& v, L1 key) {
    const auto d = json::number(v);
    if (!d) fail(QStringLiteral("\"%1\" is not a number").arg(key));
    return d.value_or(0);
  }

  bool failed_ = false;
  QString error_;
};

// Returns none only when no event can be formed. A bad member still yields an event, such as a
// MoveTo with y at 0 when "y" is missing, with the failure noted in `r`, so a returned event alone
// does not mean success.
std::optional<InputEvent> readInput(Reader& r, const QJsonValue& value) {
  if (!value.isObject()) {
    r.fail(QStringLiteral("the input event is not an object"));
    return std::nullopt;
  }
  const auto kind = r.kind(value.toObject(), kInputKinds);
  if (!kind) return std::nullopt;
  const QJsonObject& o = kind->second;
  switch (kind->first) {
    case 0:
      return InputEvent::MoveTo{r.number(o, L1("x")), r.number(o, L1("y"))};
    case 1:
      return InputEvent::MoveBy{r.number(o, L1("dx")), r.number(o, L1("dy"))};
    case 2: {
      InputEvent::Button b;
      const QString name = r.string(o, L1("_0"));
      if (r.failed()) return std::nullopt;
      const auto button = mouseButtonFromName(name);
      if (!button) {
        r.fail(QStringLiteral("unknown button"));
        return std::nullopt;
      }
      b.button = *button;
      b.down = r.boolean(o, L1("down"));
      b.x = r.optionalNumber(o, L1("x"));
      b.y = r.optionalNumber(o, L1("y"));
      return b;
    }
    case 3:
      return InputEvent::Scroll{r.number(o, L1("dx")), r.number(o, L1("dy"))};
    case 4: {
      // The bounds make the cast lossless: 65535 fits and 65536 fails. Codes from 128 upwards
      // therefore decode, and it is isPlausible that turns them down.
      const auto code = quint16(r.integer(o, L1("code"), 0, std::numeric_limits<quint16>::max()));
      return InputEvent::Key{code, r.boolean(o, L1("down"))};
    }
    default:
      return InputEvent::Text{r.string(o, L1("_0"))};
  }
}

// Like readInput, it returns a descriptor even after a member has failed; the caller must check
// the reader. Members with other names are not looked at.
std::optional<DisplayDescriptor> readDisplay(Reader& r, const QJsonValue& value) {
  if (!value.isObject()) {
    r.fail(QStringLiteral("a display is not an object"));
    return std::nullopt;
  }
  const QJsonObject o = value.toObject();
  DisplayDescriptor d;
  d.id = r.uint32(o, L1("id"));
  d.name = r.string(o, L1("name"));
  d.pixelWidth = r.int64(o, L1("pixelWidth"));
  d.pixelHeight = r.int64(o, L1("pixelHeight"));
  d.pointWidth = r.int64(o, L1("pointWidth"));
  d.pointHeight = r.int64(o, L1("pointHeight"));
  d.isMain = r.boolean(o, L1("isMain"));
  d.isVirtual = r.boolean(o, L1("isVirtual"));
  return d;
}

// The host's desktop actions. An addition to the list of displays that other
// readers ignore, so it never fails the message: anything but an array reads
// as absent, and entries that name no action (a newer host's) are skipped.
std::optional<QList<DesktopAction>> readDesktopActions(const QJsonValue& value) {
  if (!value.isArray()) return std::nullopt;
  QList<DesktopAction> actions;
  // toString gives an empty string for an entry that is not text, so it is skipped like an unknown
  // name. Duplicates keep their first place: ["next", 5, "next", "overview"] becomes next,
  // overview.
  for (const QJsonValue& entry : value.toArray())
    if (auto a = desktopActionFromName(entry.toString()); a && !actions.contains(*a)) actions.push_back(*a);
  return actions;
}

std::optional<ControlMessage> readMessage(Reader& r, const QJsonObject& object) {
  const auto kind = r.kind(object, kMessageKinds);
  if (!kind) return std::nullopt;
  const QJsonObject& o = kind->second;
  switch (kind->first) {
    case 0: {
      // Checked first so that a missing event is reported as missing rather than as not being an
      // object.
      if (!r.present(o, L1("_0"))) return std::nullopt;
      auto event = readInput(r, o.value(L1("_0")));
      if (!event) return std::nullopt;
      return ControlMessage::Input{std::move(*event)};
    }
    case 1:
      return ControlMessage::SelectDisplay{r.uint32(o, L1("id"))};
    case 2:
      return ControlMessage::Viewport{r.int64(o, L1("pixelWidth")), r.int64(o, L1("pixelHeight"))};
    case 3:
      return ControlMessage::RequestClipboard{};
    case 4:
      return ControlMessage::Retina{r.int64(o, L1("pointWidth")), r.int64(o, L1("pointHeight"))};
    case 5:
      return ControlMessage::Clipboard{r.string(o, L1("_0"))};
    case 6: {
      // An empty list is accepted, kMaxDisplays is not applied, and `current` need not match a
      // listed id. The receiver has to settle these points.
      ControlMessage::Displays m;
      const QJsonValue list = o.value(L1("_0"));
      if (!list.isArray()) {
        r.fail(QStringLiteral("\"_0\" is not an array"));
        return std::nullopt;
      }
      const QJsonArray array = list.toArray();
      m.displays.reserve(array.size());
      for (const QJsonValue& entry : array) {
        auto d = readDisplay(r, entry);
        // The reader must be asked as well, because readDisplay hands back a descriptor with
        // filler values after a failure. One bad display discards the whole message, and the rest
        // of the list is not read.
        if (!d || r.failed()) return std::nullopt;
        m.displays.push_back(std::move(*d));
      }
      m.current = r.uint32(o, L1("current"));
      m.desktopActions = readDesktopActions(o.value(L1("desktopActions")));
      return m;
    }
    case 7:
      return ControlMessage::CaptureBlocked{};
    case 8:
      return ControlMessage::CaptureResumed{};
    case 9:
      return ControlMessage::Cursor{r.number(o, L1("x")), r.number(o, L1("y"))};
    case 11: {
      // An unknown name fails the message here, though the same name in a "desktopActions" list is
      // skipped: there it is one offer among several, here it is the whole request.
      const auto action = desktopActionFromName(r.string(o, L1("_0")));
      if (r.failed()) return std::nullopt;
      if (!action) {
        r.fail(QStringLiteral("unknown desktop action"));
        return std::nullopt;
      }
      return ControlMessage::Desktop{*action};
    }
    // Text focus, index 10. Only "active" is required, and the four rectangle values are
    // independent, so {"active":true,"x":0.2} decodes with just x set. A user of the rectangle has
    // to test each value.
    default: {
      ControlMessage::TextFocus m;
      m.active = r.boolean(o, L1("active"));
      m.x = r.optionalNumber(o, L1("x"));
      m.y = r.optionalNumber(o, L1("y"));
      m.width = r.optionalNumber(o, L1("width"));
      m.height = r.optionalNumber(o, L1("height"));
      return m;
    }
  }
}

}  // namespace

std::optional<ControlMessage> ControlMessage::decode(QByteArrayView bytes, QString* error) {
  const auto object = json::parseObject(bytes, error);
  if (!object) return std::nullopt;
  Reader r;
  auto message = readMessage(r, *object);
  // Both tests are needed. {"cursor":{"x":0.5}} comes back from readMessage as a Cursor at 0.5 by
  // 0 with a failure recorded, and only failed() keeps that invented 0 from being delivered.
  if (r.failed() || !message) {
    if (error) *error = r.error();
    return std::nullopt;
  }
  return message;
}

}  // namespace qm
