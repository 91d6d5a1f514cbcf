// Injected input as another X client sees it: the peer program's window
// covers the right-hand display and reports every event it gets.
#include "core/MacKeyTable.h"
#include "host/InputInjector.h"
#include "platform/x11/X11InputSink.h"
#include "platform/x11/XConnection.h"

#include "FakeDisplayPort.h"
#include "support/PeerProcess.h"

#include <QThread>

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qm {
namespace {

using test::PeerProcess;

// Two displays side by side; the peer's window covers display 2.
constexpr QRect kLeft(0, 0, 1920, 2160);
constexpr QRect kRight(1920, 0, 1920, 1080);

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.addDisplay(1, kLeft);
    displays.addDisplay(2, kRight);
    sink = x11::X11InputSink::create();
    ASSERT_TRUE(sink);
    injector = std::make_unique<InputInjector>(*sink, displays, 2);
    peer = std::make_unique<PeerProcess>(
        QStringList{"input", QString::number(kRight.x()), QString::number(kRight.y()),
                    QString::number(kRight.width()), QString::number(kRight.height())});
    ASSERT_TRUE(peer->waitFor("ready"));
  }
  void TearDown() override {
    if (injector) injector->releaseAll();
    if (sink) sink->flush();
  }

  void apply(InputEvent e) {
    injector->apply(e);
    sink->flush();
  }
  void click(MouseButton b, double x, double y) {
    apply(InputEvent::Button{b, true, x, y});
    apply(InputEvent::Button{b, false, x, y});
  }
  void key(quint16 code, bool down) { apply(InputEvent::Key{code, down}); }
  void tap(quint16 code) {
    key(code, true);
    key(code, false);
  }
  // The line edit's text after the last change reported within the time.
  QString lastText(int settleMs = 500) {
    QString text;
    while (auto line = peer->waitFor("text ", settleMs))
      text = QString::fromUtf8(QByteArray::fromBase64(line->mid(5)));
    return text;
  }

  test::FakeDisplayPort displays;
  std::unique_ptr<x11::X11InputSink> sink;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<PeerProcess> peer;
};

TEST_F(X11Input, MovesLandOnThePixelOfTheChosenDisplay) {
  struct Case {
    double x, y;
    QByteArray seen;
  };
  const Case cases[] = {
      {0.5, 0.5, "move 2880 540"},
      {1.0, 1.0, "move 3839 1079"},  // the last pixel, not the edge
      {0.25, 0.75, "move 2400 810"},
      {-0.2, 1.7, "move 1920 1079"},  // clamped to the display
  };
  for (const Case& c : cases) {
    apply(InputEvent::MoveTo{c.x, c.y});
    EXPECT_EQ(peer->waitFor(c.seen), c.seen) << c.x << "," << c.y;
    peer->skipAll();
  }
  EXPECT_EQ(sink->pointerLocation(), QPointF(1920, 1079));

  // A relative move past the right edge stays on the nearest display.
  apply(InputEvent::MoveTo{0.5, 0.5});
  apply(InputEvent::MoveBy{5000, 0});
  EXPECT_EQ(sink->pointerLocation(), QPointF(3839, 540));
}

TEST_F(X11Input, ClicksAndDoubleClicksArrive) {
  click(MouseButton::left, 0.25, 0.5);
  EXPECT_EQ(peer->waitFor("press"), "press left 2400 540");
  EXPECT_EQ(peer->waitFor("release"), "release left 2400 540");
  // Two presses in quick succession make a double click for the program.
  click(MouseButton::left, 0.25, 0.5);
  EXPECT_EQ(peer->waitFor("double"), "double left 2400 540");
  peer->skipAll();

  QThread::msleep(800);  // past the double-click time
  click(MouseButton::right, 0.5, 0.5);
  EXPECT_EQ(peer->waitFor("press"), "press right 2880 540");
  click(MouseButton::middle, 0.5, 0.5);
  EXPECT_EQ(peer->waitFor("press"), "press middle 2880 540");

  // A press without a position happens where the pointer is.
  apply(InputEvent::MoveTo{0.75, 0.25});
  apply(InputEvent::Button{MouseButton::left, true, std::nullopt, std::nullopt});
  EXPECT_EQ(peer->waitFor("press"), "press left 3360 270");
}

TEST_F(X11Input, ScrollStepsInTheRightDirections) {
  apply(InputEvent::MoveTo{0.5, 0.5});
  apply(InputEvent::Scroll{0, 30});  // three notches up
  int up = 0;
  while (auto line = peer->waitFor("wheel", 500)) up += line->split(' ')[2].toInt();
  EXPECT_EQ(up, 3 * 120);

  apply(InputEvent::Scroll{0, -4});  // less than a notch: kept for later
  apply(InputEvent::Scroll{0, -6});  // now a whole one, down
  int down = 0;
  while (auto line = peer->waitFor("wheel", 500)) down += line->split(' ')[2].toInt();
  EXPECT_EQ(down, -120);

  apply(InputEvent::Scroll{20, 0});  // two notches to the left
  int left = 0;
  while (auto line = peer->waitFor("wheel", 500)) left += line->split(' ')[1].toInt();
  EXPECT_EQ(left, 2 * 120);
}

TEST_F(X11Input, KeysAndTextArriveInATextField) {
  click(MouseButton::left, 0.5, 0.01);  // into the line edit
  tap(mackey::kA);
  key(mackey::kShift, true);
  tap(11);  // B
  key(mackey::kShift, false);
  tap(18);  // 1
  EXPECT_EQ(lastText(), QStringLiteral("aB1"));

  apply(InputEvent::Text{QStringLiteral("é€✓😀 ok")});
  EXPECT_EQ(lastText(), QStringLiteral("aB1é€✓😀 ok"));

  // Text typed while the viewer holds Control stays text: with Control down,
  // "a" would select everything and the next character replace it.
  key(mackey::kControl, true);
  apply(InputEvent::Text{QStringLiteral("ab")});
  key(mackey::kControl, false);
  EXPECT_EQ(lastText(), QStringLiteral("aB1é€✓😀 okab"));

  // Backspace, and codes without a key, which are dropped.
  tap(mackey::kDelete);
  tap(mackey::kFunction);
  tap(52);
  EXPECT_EQ(lastText(), QStringLiteral("aB1é€✓😀 oka"));
}

TEST_F(X11Input, ReleaseAllLeavesNothingHeld) {
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto pressedKeys = [&] {
    char keys[32] = {};
    XQueryKeymap(conn->display(), keys);
    int n = 0;
    for (char byte : keys) n += __builtin_popcount(static_cast<unsigned char>(byte));
    return n;
  };
  auto buttonMask = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(conn->display(), Window(conn->root()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  };

  apply(InputEvent::Button{MouseButton::left, true, 0.5, 0.5});
  key(mackey::kShift, true);
  key(mackey::kRightShift, true);
  key(mackey::kCommand, true);
  key(mackey::kX, true);
  EXPECT_NE(buttonMask(), 0u);
  EXPECT_EQ(pressedKeys(), 4);

  injector->releaseAll();
  sink->flush();
  EXPECT_EQ(buttonMask(), 0u);
  EXPECT_EQ(pressedKeys(), 0);
  EXPECT_TRUE(injector->keysDown().isEmpty());
  EXPECT_TRUE(injector->modifierKeysDown().isEmpty());
  EXPECT_EQ(peer->waitFor("release"), "release left 2880 540");
}

// Typed text is what the viewer sent, whatever lock keys the host's user
// has on, and their locks are as they were afterwards. Clients capitalise a
// character themselves under Caps Lock unless its key's type uses the lock.
TEST_F(X11Input, TextArrivesExactlyWhateverLocksAreOn) {
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  Display* d = conn->display();
  const unsigned int numLock = XkbKeysymToModifiers(d, XK_Num_Lock);
  ASSERT_NE(numLock, 0u);
  const unsigned int locks = LockMask | numLock;
  auto lock = [&](unsigned int mods) {
    XkbLockModifiers(d, XkbUseCoreKbd, locks, mods);
    XSync(d, False);
  };
  auto locked = [&] {
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    return state.locked_mods & locks;
  };
  struct Case {
    const char* name;
    unsigned int locks;
    bool busy;  // the program reads the new keymap only after the keys were sent
  };
  const Case cases[] = {
      {"caps lock, busy program", LockMask, true},
      {"caps lock", LockMask, false},
      {"num lock", numLock, false},
      {"caps and num lock", LockMask | numLock, false},
  };
  const QString text = QStringLiteral("Hello, World ab AB 1! äÄ é€");
  click(MouseButton::left, 0.5, 0.01);  // into the line edit
  QString expected;
  for (const Case& c : cases) {
    lock(c.locks);
    if (c.busy) {
      peer->send("stall 600");
      QThread::msleep(100);  // the peer is asleep now
    }
    apply(InputEvent::Text{text});
    if (c.busy) {
      ASSERT_TRUE(peer->waitFor("awake", 3000));
    }
    expected += text;
    EXPECT_EQ(lastText().toStdString(), expected.toStdString()) << c.name;
    EXPECT_EQ(locked(), c.locks) << c.name;
  }
  // The lock is in force for the user's own keys: "a" comes out a capital.
  lock(LockMask);
  tap(mackey::kA);
  EXPECT_EQ(lastText().toStdString(), (expected + "A").toStdString());
  lock(0);
}

// Clients read the keymap when they get to its change notice, which can be
// long after the typed keys were sent: the borrowed keycodes must still carry
// their characters then.
TEST_F(X11Input, TextReachesAProgramThatIsBusyWhileItIsTyped) {
  peer->send("stall 600");
  QThread::msleep(100);  // the peer is asleep now
  apply(InputEvent::Text{QStringLiteral("slow ✓")});
  ASSERT_TRUE(peer->waitFor("awake", 3000));
  EXPECT_EQ(lastText(), QStringLiteral("slow ✓"));
  // Again, with characters lent before and new ones.
  peer->send("stall 600");
  QThread::msleep(100);
  apply(InputEvent::Text{QStringLiteral("xyz €")});
  ASSERT_TRUE(peer->waitFor("awake", 3000));
  EXPECT_EQ(lastText(), QStringLiteral("slow ✓xyz €"));
}

// The keycodes lent for text go back to having no keysym: after a pause in
// typing, and when the sink goes away.
TEST(X11InputSink, LentKeycodesAreGivenBack) {
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  auto freeKeycodes = [&] {
    int minKc = 0, maxKc = 0, perCode = 0;
    XDisplayKeycodes(conn->display(), &minKc, &maxKc);
    KeySym* map = XGetKeyboardMapping(conn->display(), KeyCode(minKc), maxKc - minKc + 1, &perCode);
    int n = 0;
    for (int kc = 0; kc <= maxKc - minKc; ++kc)
      n += std::all_of(map + kc * perCode, map + (kc + 1) * perCode, [](KeySym s) { return s == NoSymbol; });
    XFree(map);
    return n;
  };
  const int before = freeKeycodes();
  auto sink = x11::X11InputSink::create();
  ASSERT_TRUE(sink);
  sink->typeText(QStringLiteral("äöü"));
  sink->flush();
  EXPECT_EQ(freeKeycodes(), before - 3);
  for (int i = 0; i < 80 && freeKeycodes() != before; ++i) QThread::msleep(50);
  EXPECT_EQ(freeKeycodes(), before);

  sink->typeText(QStringLiteral("ñ"));
  sink->flush();
  EXPECT_EQ(freeKeycodes(), before - 1);
  sink.reset();
  EXPECT_EQ(freeKeycodes(), before);
}

TEST(X11InputSink, OutOfRangeKeysAndEmptyTextAreHarmless) {
  auto sink = x11::X11InputSink::create();
  ASSERT_TRUE(sink);
  sink->key(-8, true);                         // keycode 0: the server would refuse it
  sink->key(400, true);                        // beyond the keycode range
  sink->typeText(QStringLiteral("\x01\x7f"));  // control characters have no keysym
  sink->typeText(QString());
  sink->flush();
  EXPECT_TRUE(sink->pointerLocation());
}

}  // namespace
}  // namespace qm
