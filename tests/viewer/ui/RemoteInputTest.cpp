// The remote screen's input rules: the picture's rectangle, positions as
// fractions of it, the scroll wheel, and which keys and buttons the host
// holds down for us.
#include "viewer/ui/RemoteInput.h"

#include "core/MacKeyTable.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <functional>

namespace qm {
namespace {

TEST(RemoteInput, PictureIsFittedAndCentredAndPositionsAreFractionsOfIt) {
  struct Case {
    const char* what;
    QSizeF bounds, video;
    QRectF rect;
  };
  // The picture is scaled by the smaller ratio and centred. For 1280x1024 in 1280x720 that is
  // 720/1024, giving 900x720 with (1280 - 900) / 2 = 190 left over on each side. A side of zero
  // means the size is not known yet, and the whole view is used.
  const Case cases[] = {
      {"size unknown: the whole view", {1280, 720}, {0, 0}, {0, 0, 1280, 720}},
      {"one side unknown", {1280, 720}, {1920, 0}, {0, 0, 1280, 720}},
      {"same aspect fills", {1280, 720}, {1920, 1080}, {0, 0, 1280, 720}},
      {"narrower: bands left and right", {1280, 720}, {1280, 1024}, {190, 0, 900, 720}},
      {"wider: bands above and below", {1000, 1000}, {2000, 1000}, {0, 250, 1000, 500}},
      {"smaller than the view is scaled up", {1280, 720}, {640, 360}, {0, 0, 1280, 720}},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoteInput::videoRect(c.bounds, c.video), c.rect) << c.what;

  // The rectangle from the "narrower" case above.
  const QRectF banded(190, 0, 900, 720);
  struct Point {
    const char* what;
    QPointF at;
    QRectF rect;
    QPointF expected;
  };
  // A position is taken relative to the rectangle, divided by its size and limited to 0..1. (640,
  // 180) gives 450/900 and 180/720, so 0.5 and 0.25; x = 100 lies left of 190 and becomes 0. With
  // the empty rectangle 3/1 is limited to 1.
  const Point points[] = {
      {"in the left band", {100, 360}, banded, {0, 0.5}},
      {"in the right band", {1200, 0}, banded, {1, 0}},
      {"inside", {640, 180}, banded, {0.5, 0.25}},
      {"left of the window while dragging", {-50, 800}, banded, {0, 1}},
      {"right of the window while dragging", {5000, 360}, banded, {1, 0.5}},
      {"before the size is known: fractions of the view", {320, 180}, {0, 0, 1280, 720}, {0.25, 0.25}},
      {"an empty rectangle divides by one", {3, 0}, {0, 0, 0, 0}, {1, 0}},
  };
  for (const Point& p : points) EXPECT_EQ(RemoteInput::normalizedPoint(p.at, p.rect), p.expected) << p.what;
}

TEST(RemoteInput, WheelStepsAreTenPixelsAndPreciseDeltasPassAsTheyAre) {
  struct Case {
    QPointF pixel;
    QPoint angle;
    InputEvent::Scroll expected;
  };
  // Qt reports 120 angle units for one notch, and a notch is worth 10 pixels, so angles are
  // divided by 12: -240 gives -20 and 60 gives 5. A pixel delta is passed on unscaled.
  const Case cases[] = {
      {{0, 0}, {0, 120}, {0, 10}},    // one notch away from the user
      {{0, 0}, {0, -240}, {0, -20}},  // two notches towards
      {{0, 0}, {120, 0}, {10, 0}},    // tilt
      {{0, 0}, {0, 60}, {0, 5}},      // half a notch (a high-resolution wheel)
      {{0, 3.5}, {0, 42}, {0, 3.5}},  // a touchpad: pixels win
      {{-2, 0}, {0, 0}, {-2, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoteInput::scroll(c.pixel, c.angle), InputEvent(c.expected))
        << c.pixel.x() << "," << c.pixel.y() << " / " << c.angle.x() << "," << c.angle.y();
  }
}

TEST(RemoteInput, ScanCodesMapThroughTheKeyTable) {
  // Local to this test; in KeySequences below, kX is the key code from mackey.
  constexpr quint32 kX = 8;  // X keycode = evdev + 8
  EXPECT_EQ(RemoteInput::wireCode(KEY_A + kX), mackey::kA);
  EXPECT_EQ(RemoteInput::wireCode(KEY_V + kX), mackey::kV);
  EXPECT_EQ(RemoteInput::wireCode(KEY_LEFTSHIFT + kX), mackey::kShift);
  // The modifiers map by role: Meta arrives as Command and Alt as Option.
  EXPECT_EQ(RemoteInput::wireCode(KEY_LEFTMETA + kX), mackey::kCommand);
  EXPECT_EQ(RemoteInput::wireCode(KEY_LEFTALT + kX), mackey::kOption);
  EXPECT_EQ(RemoteInput::wireCode(KEY_RIGHTCTRL + kX), mackey::kRightControl);
  EXPECT_EQ(RemoteInput::wireCode(KEY_UP + kX), mackey::kUpArrow);
  // Zero lies below the offset, so it must be caught before subtracting: 0 - 8 in an unsigned
  // 32-bit number would wrap around to 4294967288.
  EXPECT_EQ(RemoteInput::wireCode(0), std::nullopt);  // a synthetic event without a key
  EXPECT_EQ(RemoteInput::wireCode(kX), std::nullopt);
  // A real key, but one without an entry in the table; it yields no code instead of a wrong one.
  EXPECT_EQ(RemoteInput::wireCode(KEY_BRIGHTNESSUP + kX), std::nullopt);
}

InputEvent down(quint16 code) {
  return InputEvent::Key{code, true};
}
InputEvent up(quint16 code) {
  return InputEvent::Key{code, false};
}

TEST(RemoteInput, KeySequences) {
  using namespace mackey;
  using Step = std::function<std::vector<InputEvent>(RemoteInput&)>;
  // The returned step runs only later, after press() has returned, so it must capture its
  // arguments by value.
  auto press = [](quint16 c, bool repeat = false) -> Step {
    return [=](RemoteInput& in) { return in.keyPressed(c, repeat); };
  };
  auto release = [](quint16 c, bool repeat = false) -> Step {
    return [=](RemoteInput& in) { return in.keyReleased(c, repeat); };
  };
  // A shortcut press returns the down and the up together and marks the key, so that its later
  // release is not sent a second time.
  auto shortcut = [](quint16 c) -> Step { return [=](RemoteInput& in) { return in.shortcutPressed(c); }; };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<InputEvent> expected;
  };
  // Three kinds of key follow different rules. Modifiers are tracked as held, left and right
  // apart, and send only changes. Caps Lock follows each physical press but drops repeats. Other
  // keys pass repeated presses on and drop the releases that auto-repeat puts between them.
  const std::vector<Case> cases = {
      {"left shift, right shift, left shift up",
       {press(kShift), press(kRightShift), release(kShift)},
       {down(kShift), down(kRightShift), up(kShift)}},
      {"a held modifier reported again sends nothing",
       {press(kOption), press(kOption, true), press(kOption), release(kOption)},
       {down(kOption), up(kOption)}},
      {"a modifier released that was never pressed here sends nothing", {release(kControl)}, {}},
      {"caps lock toggles once per physical press",
       {press(kCapsLock), release(kCapsLock), press(kCapsLock), release(kCapsLock)},
       {down(kCapsLock), up(kCapsLock), down(kCapsLock), up(kCapsLock)}},
      {"caps lock held long: no repeats",
       {press(kCapsLock), press(kCapsLock, true), release(kCapsLock)},
       {down(kCapsLock), up(kCapsLock)}},
      {"auto-repeat sends downs and one up",
       {press(kA), release(kA, true), press(kA, true), release(kA, true), press(kA, true), release(kA)},
       {down(kA), down(kA), down(kA), up(kA)}},
      {"a key equivalent goes down and up at once; its release is swallowed",
       {press(kControl), shortcut(kV), release(kV), release(kControl)},
       {down(kControl), down(kV), up(kV), up(kControl)}},
      {"a repeated key equivalent repeats the pair",
       {shortcut(kC), release(kC, true), shortcut(kC), release(kC)},
       {down(kC), up(kC), down(kC), up(kC)}},
      {"pressed plainly after a key equivalent, its release goes out",
       {shortcut(kX), press(kX), release(kX)},
       {down(kX), up(kX), down(kX), up(kX)}},
      {"a key released that was never pressed here still goes up", {release(kA)}, {up(kA)}},
  };
  for (const Case& c : cases) {
    // Each case gets its own object, because held and swallowed keys are remembered between calls.
    RemoteInput in;
    std::vector<InputEvent> got;
    for (const Step& s : c.steps) {
      // The events of all steps form one list, so an extra event fails the case as surely as a
      // missing one.
      for (const InputEvent& e : s(in)) got.push_back(e);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(RemoteInput, ReleaseAllLetsGoOfKeysButtonsAndModifiersOnce) {
  using namespace mackey;
  RemoteInput in;
  in.keyPressed(kOption, false);
  in.keyPressed(kRightShift, false);
  in.keyPressed(kLeftArrow, false);
  in.keyPressed(kA, false);
  // Caps Lock went down here without a release, yet it must not appear among the releases expected
  // below.
  in.keyPressed(kCapsLock, false);  // not held: a toggle
  in.buttonPressed(MouseButton::right, {0.5, 0.5});
  in.buttonPressed(MouseButton::left, {0.5, 0.5});
  // The right button is up again, so only the left one is still held.
  in.buttonReleased(MouseButton::right, {0.5, 0.5});
  in.shortcutPressed(kV);  // already up on the host

  // Plain keys go up first, then buttons, then modifiers. Within a group the order is by code and
  // not by time: A was pressed after the left arrow but comes before it. The button carries no
  // position, since no pointer event caused this release.
  const std::vector<InputEvent> expected{
      up(kA), up(kLeftArrow), InputEvent::Button{MouseButton::left, false, std::nullopt, std::nullopt},
      up(kOption), up(kRightShift)};
  EXPECT_EQ(in.releaseAll(), expected);
  EXPECT_TRUE(in.heldModifierCodes().isEmpty());
  // The first call forgot everything it released, so a second one has nothing to send.
  EXPECT_TRUE(in.releaseAll().empty());
  // Nothing swallowed any more: V's late release reaches the host.
  EXPECT_EQ(in.keyReleased(kV, false), std::vector<InputEvent>{up(kV)});
}

TEST(RemoteInput, ButtonsCarryTheirPosition) {
  RemoteInput in;
  // The fractions are passed through unchanged, including the outermost value 1.0.
  const std::vector<InputEvent> pressed{InputEvent::Button{MouseButton::middle, true, 0.25, 1.0}};
  const std::vector<InputEvent> released{InputEvent::Button{MouseButton::middle, false, 0.0, 0.5}};
  EXPECT_EQ(in.buttonPressed(MouseButton::middle, {0.25, 1}), pressed);
  EXPECT_EQ(in.buttonReleased(MouseButton::middle, {0, 0.5}), released);
  // The release also removes the button from the held ones, so releaseAll() would not send it up
  // again.
  EXPECT_TRUE(in.heldButtons().isEmpty());
}

}  // namespace
}  // namespace qm
