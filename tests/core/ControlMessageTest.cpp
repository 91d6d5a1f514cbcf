/*
 * Pins down the JSON form of control messages: the bytes encode() writes, what decode() accepts or
 * refuses, and which input events count as plausible. A message is an object in which one member
 * names the kind, and an input event repeats that pattern one level down, under "_0". Decoding and
 * plausibility are separate steps: key code 65535 decodes, yet isPlausible() refuses it, so a
 * receiver needs both. Tables drive the tests, so a new kind needs rows in the encoding, decoding
 * and round-trip tables.
 */
#include "core/ControlMessage.h"

#include "WirePrinters.h"
#include "core/Json.h"

#include <QSet>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm {
namespace {

using CM = ControlMessage;
using IE = InputEvent;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Wraps an event as a message, which gives the two nested levels {"input":{"_0":{...}}} seen in
// the tables.
CM input(IE event) {
  return CM::Input{std::move(event)};
}

// Values come in the order id, name, pixel size, point size, isMain, isVirtual, which is also the
// order of the members in the JSON below.
DisplayDescriptor headless() {
  return {5, "Quillomere", 1920, 1080, 1920, 1080, true, true};
}

// The comparison is on exact bytes, so member order and number format count: 0.25 is written as it
// stands, while 1.0 becomes 1. Each line is also decoded, so one row covers both directions.
TEST(ControlMessage, EncodesTheReferenceLinesByteForByte) {
  const struct {
    CM message;
    const char* json;
  } cases[] = {
      {input(IE::MoveTo{0.5, 0.5}), R"({"input":{"_0":{"moveTo":{"x":0.5,"y":0.5}}}})"},
      {input(IE::Button{MouseButton::left, true}),
       R"({"input":{"_0":{"button":{"_0":"left","down":true}}}})"},
      {CM::RequestClipboard{}, R"({"requestClipboard":{}})"},
      {CM::TextFocus{false}, R"({"textFocus":{"active":false}})"},
      {CM::Displays{{headless()}, 5},
       R"({"displays":{"_0":[{"id":5,"name":"Quillomere","pixelWidth":1920,"pixelHeight":1080,)"
       R"("pointWidth":1920,"pointHeight":1080,"isMain":true,"isVirtual":true}],"current":5}})"},
      // A position is written whole or not at all; optionals never as null.
      {input(IE::Button{MouseButton::middle, false, 0.25, 1.0}),
       R"({"input":{"_0":{"button":{"_0":"middle","down":false,"x":0.25,"y":1}}}})"},
      {CM::TextFocus{true, 0.125, 0.5, 0.75, 0.0625},
       R"({"textFocus":{"active":true,"x":0.125,"y":0.5,"width":0.75,"height":0.0625}})"},
      {input(IE::Key{127, true}), R"({"input":{"_0":{"key":{"code":127,"down":true}}}})"},
      {CM::SelectDisplay{4294967295u}, R"({"selectDisplay":{"id":4294967295}})"},
      {CM::Viewport{std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()},
       R"({"viewport":{"pixelWidth":-9223372036854775808,"pixelHeight":9223372036854775807}})"},
      // A host of this system says which desktop actions it takes; the
      // viewer asks only for those.
      {CM::Displays{{}, 5, QList<DesktopAction>{DesktopAction::previous, DesktopAction::next}},
       R"({"displays":{"_0":[],"current":5,"desktopActions":["previous","next"]}})"},
      {CM::Displays{{}, 5, QList<DesktopAction>{}},
       R"({"displays":{"_0":[],"current":5,"desktopActions":[]}})"},
      {CM::Desktop{DesktopAction::overview}, R"({"desktop":{"_0":"overview"}})"},
      // Quotes, backslashes and control characters escaped; other text as UTF-8.
      {CM::Clipboard{QString::fromUtf8("a\"b\\c\n\t\x01/\u00e9\U0001F600")},
       "{\"clipboard\":{\"_0\":\"a\\\"b\\\\c\\n\\t\\u0001/\u00e9\U0001F600\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto bytes = c.message.encode();
    // encode() returns an optional, so it has to be checked before the bytes are used.
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->toStdString(), c.json);
    EXPECT_EQ(CM::decode(QByteArray(c.json)), c.message);
  }
}

// Each refused row sits near an accepted one that marks the limit. For example, id 4294967295 is
// accepted and 4294967296 refused; wrapped to 32 bits the latter would become 0 and select another
// display. Likewise 7.0 passes as a whole number and 1.5 does not.
TEST(ControlMessage, DecodesByTheReaderRules) {
  // An empty optional, named so that the refused rows read clearly.
  const std::optional<CM> fails;
  // One shared text covers both no known kind and more than one, at the outer level as well as
  // inside an input event.
  const char* const kKinds = json::kKindCountError;
  const struct {
    const char* json;
    std::optional<CM> expected;
    // Left null where the wording does not matter; such rows only require that some error text is
    // given.
    const char* error = nullptr;  // checked when given
  } cases[] = {
      // The kind's value must be an object; its other members are ignored.
      {R"({"captureBlocked":{}})", CM::CaptureBlocked{}},
      {R"({"captureBlocked":{"x":1}})", CM::CaptureBlocked{}},
      {R"({"captureBlocked":null})", fails},
      {R"({"captureBlocked":true})", fails},
      {R"({"captureResumed":"x"})", fails},
      // Exactly one member may name a kind; others do not count.
      {R"({})", fails, kKinds},
      {R"({"z":{}})", fails, kKinds},
      {R"({"cursor":{"x":1,"y":2},"viewport":{"pixelWidth":1,"pixelHeight":2}})", fails, kKinds},
      {R"({"cursor":{"x":0.25,"y":1},"z":3})", CM::Cursor{0.25, 1}},
      {R"({"input":{"_0":{}}})", fails, kKinds},
      {R"({"input":{"_0":{"moveTo":{"x":0,"y":0},"key":{"code":1,"down":true}}}})", fails, kKinds},
      {R"({"input":{"_0":{"scroll":{"dx":-3,"dy":4.5},"q":1}}})", input(IE::Scroll{-3, 4.5})},
      {R"({"input":{"_0":null}})", fails},
      {R"({"input":{"_0":"moveTo"}})", fails},
      {R"({"input":{}})", fails},
      // Optional null reads as absent; required null as missing.
      {R"({"textFocus":{"active":true,"x":null}})", CM::TextFocus{true}},
      {R"({"textFocus":{"active":true,"x":0.1,"y":0.2,"width":0.3,"height":0.4}})",
       CM::TextFocus{true, 0.1, 0.2, 0.3, 0.4}},
      {R"({"textFocus":{"active":true,"x":"0.1"}})", fails},
      {R"({"textFocus":{"active":null}})", fails},
      {R"({"textFocus":{}})", fails},
      {R"({"cursor":{"x":0.5}})", fails},
      {R"({"cursor":{"x":true,"y":0}})", fails},
      {R"({"input":{"_0":{"button":{"_0":"right","down":false,"x":null,"y":0.5}}}})",
       input(IE::Button{MouseButton::right, false, std::nullopt, 0.5})},
      // Integers: whole and in the field's range, never wrapped.
      {R"({"selectDisplay":{"id":-1}})", fails},
      {R"({"selectDisplay":{"id":4294967296}})", fails},
      {R"({"selectDisplay":{"id":1.5}})", fails},
      {R"({"selectDisplay":{"id":"7"}})", fails},
      {R"({"selectDisplay":{"id":7.0}})", CM::SelectDisplay{7}},
      {R"({"selectDisplay":{"id":4294967295}})", CM::SelectDisplay{4294967295u}},
      {R"({"input":{"_0":{"key":{"code":65536,"down":true}}}})", fails},
      {R"({"input":{"_0":{"key":{"code":-1,"down":true}}}})", fails},
      {R"({"input":{"_0":{"key":{"code":65535,"down":false}}}})", input(IE::Key{65535, false})},
      {R"({"input":{"_0":{"key":{"code":12,"down":1}}}})", fails},
      {R"({"viewport":{"pixelWidth":9223372036854775808,"pixelHeight":1}})", fails},
      {R"({"viewport":{"pixelWidth":1e300,"pixelHeight":1}})", fails},
      {R"({"retina":{"pointWidth":0,"pointHeight":0}})", CM::Retina{0, 0}},
      {R"({"retina":{"pointWidth":1440}})", fails},
      // Buttons by their exact text.
      {R"({"input":{"_0":{"button":{"_0":"Left","down":true}}}})", fails},
      {R"({"input":{"_0":{"button":{"_0":"back","down":true}}}})", fails},
      {R"({"input":{"_0":{"button":{"down":true}}}})", fails},
      // Texts.
      {R"({"clipboard":{"_0":null}})", fails},
      {R"({"clipboard":{"_0":5}})", fails},
      {R"({"input":{"_0":{"text":{"_0":"\u00e9\ud83d\ude00\/"}}}})",
       input(IE::Text{QString::fromUtf8("\u00e9\U0001F600/")})},
      // Display lists: every field of every entry.
      {R"({"displays":{"_0":[],"current":0}})", CM::Displays{{}, 0}},
      {R"({"displays":{"_0":[{"id":5,"name":"Quillomere","pixelWidth":1920,"pixelHeight":1080,)"
       R"("pointWidth":1920,"pointHeight":1080,"isMain":true}],"current":5}})",
       fails},
      {R"({"displays":{"_0":[{"id":5,"name":"Quillomere","pixelWidth":1920,"pixelHeight":1080,)"
       R"("pointWidth":1920,"pointHeight":1080,"isMain":true,"isVirtual":true},7],"current":5}})",
       fails},
      {R"({"displays":{"_0":{},"current":5}})", fails},
      {R"({"displays":{"_0":[]}})", fails},
      // The desktop actions added to the list never fail it: unknown names
      // are skipped, anything but an array reads as saying nothing.
      {R"({"displays":{"_0":[],"current":0,"desktopActions":["next","zoom",3,"next"]}})",
       CM::Displays{{}, 0, QList<DesktopAction>{DesktopAction::next}}},
      {R"({"displays":{"_0":[],"current":0,"desktopActions":"next"}})", CM::Displays{{}, 0}},
      {R"({"displays":{"_0":[],"current":0,"desktopActions":null}})", CM::Displays{{}, 0}},
      {R"({"desktop":{"_0":"next"}})", CM::Desktop{DesktopAction::next}},
      {R"({"desktop":{"_0":"Next"}})", fails},
      {R"({"desktop":{}})", fails},
      {R"({"desktop":{"_0":"next"},"cursor":{"x":0,"y":0}})", fails, kKinds},
      // Not one JSON object.
      {"", fails},
      {"{", fails},
      {"null", fails},
      {R"("cursor")", fails},
      {R"([{"requestClipboard":{}}])", fails},
      {R"({"requestClipboard":{}} {})", fails},
      {"{\"clipboard\":{\"_0\":\"\xff\"}}", fails},
      {" \n{ \"requestClipboard\" : { } }\t", CM::RequestClipboard{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    QString error;
    const auto decoded = CM::decode(QByteArray(c.json), &error);
    EXPECT_EQ(decoded, c.expected);
    // A refusal without a text would leave the caller nothing to report, so this is required even
    // of rows that name no exact error.
    if (!c.expected) {
      EXPECT_FALSE(error.isEmpty());
    }
    if (c.error) {
      EXPECT_EQ(error, QString::fromLatin1(c.error));
    }
  }
}

TEST(ControlMessage, EveryKindRoundTrips) {
  // Holds the characters most likely to be damaged on the way: those JSON requires to be escaped
  // (quote, backslash, newline, NUL, U+001F), a surrogate pair that forms one character, and the
  // line separator U+2028.
  const QString text = QStringLiteral("multi\nline \"quoted\" \\ ") + QChar(0xD83D) + QChar(0xDE00) +
                       QChar(0x0000) + QChar(0x001F) + QChar(0x2028);
  // Numbers have to come back as the same double, not a close one, so values such as 1.0 / 3, the
  // largest double and the smallest denormal need enough digits in the text. Optional coordinates
  // appear all set, partly set and absent, because a missing one must stay missing.
  const CM messages[] = {
      input(IE::MoveTo{0.1, -0.3}),
      input(IE::MoveBy{-12.5, 3e-7}),
      input(IE::Button{MouseButton::left, true}),
      input(IE::Button{MouseButton::right, false, 1.0 / 3, -2.0}),
      input(IE::Button{MouseButton::middle, true, 0.5, std::nullopt}),
      input(IE::Scroll{0, -120}),
      input(IE::Key{55, false}),
      input(IE::Text{text}),
      input(IE::Text{}),
      CM::SelectDisplay{0},
      CM::Viewport{1280, 720},
      CM::RequestClipboard{},
      CM::Retina{1512, 982},
      CM::Clipboard{text},
      // A lone surrogate has no UTF-8 form; it travels escaped and comes back unchanged.
      CM::Clipboard{QString(QChar(0xDC00)) + "x" + QChar(0xD800)},
      CM::Displays{
          {headless(), {69733248, QString::fromUtf8("Écran intégré"), 3024, 1964, 1512, 982, false, false}},
          69733248},
      CM::CaptureBlocked{},
      CM::CaptureResumed{},
      CM::Cursor{std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()},
      CM::Cursor{-0.0, 1e21},
      CM::TextFocus{true, 0.1, 0.2, 0.3, 0.4},
      CM::TextFocus{true, std::nullopt, 0.2, std::nullopt, 0.4},
      CM::Displays{{headless()}, 5, QList<DesktopAction>{DesktopAction::overview}},
      CM::Desktop{DesktopAction::previous},
      CM::Desktop{DesktopAction::next},
  };
  for (const CM& m : messages) {
    const auto bytes = m.encode();
    ASSERT_TRUE(bytes);
    SCOPED_TRACE(bytes->toStdString());
    // Comparing messages rather than text means two spellings of one number would both pass here;
    // the exact bytes are the concern of the reference table.
    EXPECT_EQ(CM::decode(*bytes), m);
  }
}

// JSON has no form for NaN or infinity, so one such value in any field, optional ones included,
// makes the whole message fail instead of being left out or replaced.
TEST(ControlMessage, EncodingANonFiniteDoubleFails) {
  const CM messages[] = {
      CM::Cursor{kNaN, 0.5},
      CM::Cursor{0.5, -kInf},
      CM::TextFocus{true, 0.1, 0.2, kInf, 0.4},
      input(IE::MoveBy{0, kNaN}),
      input(IE::Button{MouseButton::left, true, std::nullopt, kNaN}),
  };
  // The index of the variant tells the rows apart in a failure, since there is no encoded text to
  // show.
  for (const CM& m : messages) EXPECT_FALSE(m.encode()) << "kind " << m.value.index();
  // The empty message that goes out in place of one is dropped by the receiver.
  EXPECT_FALSE(CM::decode(QByteArray()));
}

// Positions may reach 2 either way, movements and scrolling 20000, key codes run from 0 to 127,
// and a text may have 4096 units. Rows come in pairs, at the limit and just past it. NaN needs
// rows of its own because every ordered comparison with it is false, so a test for "greater than
// the limit" would let it through.
TEST(InputEvent, PlausibilityBoundsAreInclusive) {
  const QString bmp4096(4096, QChar(u'a'));
  // One visible character but two UTF-16 units. After 4094 letters it makes exactly 4096 units and
  // passes; after 4095 it makes 4097 and fails, although that is only 4096 characters.
  const QString emoji = QString(QChar(0xD83D)) + QChar(0xDE00);
  const struct {
    IE event;
    bool plausible;
  } cases[] = {
      {IE::MoveTo{2.0, -2.0}, true},
      {IE::MoveTo{2.0000001, 0}, false},
      {IE::MoveTo{0, -2.0000001}, false},
      {IE::MoveTo{kNaN, 0}, false},
      {IE::MoveTo{0, kInf}, false},
      {IE::MoveBy{20000.0, -20000.0}, true},
      {IE::MoveBy{20000.5, 0}, false},
      {IE::MoveBy{0, -kInf}, false},
      {IE::Scroll{-20000.0, 20000.0}, true},
      {IE::Scroll{0, -20000.5}, false},
      {IE::Scroll{kNaN, 0}, false},
      {IE::Key{0, true}, true},
      {IE::Key{127, true}, true},
      {IE::Key{128, false}, false},
      {IE::Key{65535, false}, false},
      {IE::Text{bmp4096}, true},
      {IE::Text{bmp4096 + u'a'}, false},
      {IE::Text{QString(4094, QChar(u'a')) + emoji}, true},
      {IE::Text{QString(4095, QChar(u'a')) + emoji}, false},  // 4097 UTF-16 units
      {IE::Text{}, true},
      {IE::Button{MouseButton::left, true}, true},
      {IE::Button{MouseButton::right, false, std::nullopt, 3.0}, false},
      {IE::Button{MouseButton::right, false, -2.0, std::nullopt}, true},
      {IE::Button{MouseButton::middle, true, 2.0, 2.0}, true},
      {IE::Button{MouseButton::middle, true, kNaN, std::nullopt}, false},
  };
  // An optional coordinate that is absent is not judged, while one that is present has to meet the
  // limit even if its partner is missing.
  for (const auto& c : cases)
    EXPECT_EQ(c.event.isPlausible(), c.plausible) << ::testing::PrintToString(c.event);
}

TEST(MouseButton, NamesAndHashing) {
  for (MouseButton b : {MouseButton::left, MouseButton::right, MouseButton::middle})
    EXPECT_EQ(mouseButtonFromName(QString(mouseButtonName(b))), b);
  // Names match by exact letter case, in line with the decoder, which refuses "Left".
  EXPECT_EQ(mouseButtonFromName(u"LEFT"), std::nullopt);
  EXPECT_EQ(mouseButtonFromName(u""), std::nullopt);
  // Left is inserted twice and must be stored once, which needs the hash and the equality of
  // MouseButton to agree.
  const QSet<MouseButton> held{MouseButton::left, MouseButton::middle, MouseButton::left};
  EXPECT_EQ(held.size(), 2);
}

}  // namespace
}  // namespace qm
