// Injected input as another X client sees it: the peer program's window
// covers the right-hand display and reports every event it gets. A check
// first moves the pointer to a spot not visited before and waits for the
// peer's report of that move: the peer handles events in order, so by then
// it has handled everything sent before, however slowly it runs.
#include "core/Log.h"
#include "core/MacKeyTable.h"
#include "host/InputInjector.h"
#include "platform/x11/X11InputSink.h"
#include "platform/x11/XConnection.h"

#include "FakeDisplayPort.h"
#include "support/PeerProcess.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <linux/input-event-codes.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qm {
namespace {

using test::PeerProcess;

// Two displays side by side; the peer's window covers display 2.
constexpr QRect kLeft(0, 0, 1920, 2160);
constexpr QRect kRight(1920, 0, 1920, 1080);

// Keycodes without any keysym: what the sink may lend to characters.
int freeKeycodes(Display* d) {
  int minKc = 0, maxKc = 0, perCode = 0;
  XDisplayKeycodes(d, &minKc, &maxKc);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(minKc), maxKc - minKc + 1, &perCode);
  int n = 0;
  for (int kc = 0; kc <= maxKc - minKc; ++kc)
    n += std::all_of(map + kc * perCode, map + (kc + 1) * perCode, [](KeySym s) { return s == NoSymbol; });
  XFree(map);
  return n;
}

// Distinct characters, for texts that need more keycodes than there are.
const QString kManyCharacters =
    QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789äöüßéè€✓");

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

  // The peer's lines up to the moment it has handled everything sent so
  // far: the pointer goes to a spot on the pad not visited before, and the
  // lines before the peer's report of that move come back.
  QList<QByteArray> settle() {
    const double y = 0.4 + 0.01 * double(markers_++ % 50);
    const QPointF at = InputInjector::point(kRight, 0.9, y);
    const QByteArray marker =
        "move " + QByteArray::number(int(at.x())) + " " + QByteArray::number(int(at.y()));
    apply(InputEvent::MoveTo{0.9, y});
    const auto lines = peer->linesBefore(marker);
    EXPECT_TRUE(lines) << "the peer did not report " << marker.toStdString();
    return lines.value_or(QList<QByteArray>());
  }
  // The button lines ("press left 2400 540") until everything sent so far
  // was handled.
  std::vector<std::string> buttons() {
    std::vector<std::string> out;
    for (const QByteArray& line : settle()) {
      if (line.startsWith("press ") || line.startsWith("release ") || line.startsWith("double "))
        out.push_back(line.toStdString());
    }
    return out;
  }
  // The wheel turns (x, y) until everything sent so far was handled, summed.
  std::pair<int, int> wheel() {
    std::pair<int, int> sum;
    for (const QByteArray& line : settle()) {
      if (!line.startsWith("wheel ")) continue;
      sum.first += line.split(' ').value(1).toInt();
      sum.second += line.split(' ').value(2).toInt();
    }
    return sum;
  }
  // The line edit's text once everything sent so far was handled.
  std::string text() {
    for (const QByteArray& line : settle()) {
      if (line.startsWith("text "))
        text_ = QString::fromUtf8(QByteArray::fromBase64(line.mid(5))).toStdString();
    }
    return text_;
  }

  test::FakeDisplayPort displays;
  std::unique_ptr<x11::X11InputSink> sink;
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<PeerProcess> peer;
  int markers_ = 0;
  std::string text_;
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
  using Lines = std::vector<std::string>;
  // Two clicks in quick succession make a double click for the program,
  // which counts them by the times the server gave the events: they go out
  // one right after the other, as a viewer's double click comes.
  click(MouseButton::left, 0.25, 0.5);
  click(MouseButton::left, 0.25, 0.5);
  EXPECT_EQ(buttons(), (Lines{"press left 2400 540", "release left 2400 540", "double left 2400 540",
                              "release left 2400 540"}));

  // Clicks of other buttons are clicks of their own.
  click(MouseButton::right, 0.5, 0.5);
  click(MouseButton::middle, 0.5, 0.5);
  EXPECT_EQ(buttons(), (Lines{"press right 2880 540", "release right 2880 540", "press middle 2880 540",
                              "release middle 2880 540"}));

  // A press without a position happens where the pointer is.
  apply(InputEvent::MoveTo{0.75, 0.25});
  apply(InputEvent::Button{MouseButton::left, true, std::nullopt, std::nullopt});
  EXPECT_EQ(buttons(), (Lines{"press left 3360 270"}));
}

TEST_F(X11Input, ScrollStepsInTheRightDirections) {
  struct Case {
    const char* what;
    std::vector<InputEvent::Scroll> scrolls;
    std::pair<int, int> turned;  // eighths of a degree, x and y
  };
  const Case cases[] = {
      {"three notches up", {{0, 30}}, {0, 3 * 120}},
      {"less than a notch is kept for later", {{0, -4}, {0, -6}}, {0, -120}},
      {"two notches to the left", {{20, 0}}, {2 * 120, 0}},
  };
  apply(InputEvent::MoveTo{0.5, 0.5});
  for (const Case& c : cases) {
    for (const InputEvent::Scroll& scroll : c.scrolls) apply(scroll);
    EXPECT_EQ(wheel(), c.turned) << c.what;
  }
}

TEST_F(X11Input, KeysAndTextArriveInATextField) {
  click(MouseButton::left, 0.5, 0.01);  // into the line edit
  tap(mackey::kA);
  key(mackey::kShift, true);
  tap(11);  // B
  key(mackey::kShift, false);
  tap(18);  // 1
  EXPECT_EQ(text(), "aB1");

  apply(InputEvent::Text{QStringLiteral("é€✓😀 ok")});
  EXPECT_EQ(text(), "aB1é€✓😀 ok");

  // Text typed while the viewer holds Control stays text: with Control down,
  // "a" would select everything and the next character replace it.
  key(mackey::kControl, true);
  apply(InputEvent::Text{QStringLiteral("ab")});
  key(mackey::kControl, false);
  EXPECT_EQ(text(), "aB1é€✓😀 okab");

  // Backspace, and codes without a key, which are dropped.
  tap(mackey::kDelete);
  tap(mackey::kFunction);
  tap(52);
  EXPECT_EQ(text(), "aB1é€✓😀 oka");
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
      peer->send("stall");
      ASSERT_TRUE(peer->waitFor("asleep"));
      injector->apply(InputEvent::Text{text});
      peer->send("wake");
      ASSERT_TRUE(peer->waitFor("awake"));
    } else {
      apply(InputEvent::Text{text});
    }
    expected += text;
    EXPECT_EQ(this->text(), expected.toStdString()) << c.name;
    EXPECT_EQ(locked(), c.locks) << c.name;
  }
  // The lock is in force for the user's own keys: "a" comes out a capital.
  lock(LockMask);
  tap(mackey::kA);
  EXPECT_EQ(this->text(), (expected + "A").toStdString());
  lock(0);
}

// A program reads the keymap when it gets to the change notice, which a busy
// one does long after the keys were sent: the lent keycodes must still carry
// their characters then, however long that takes, through a pause in typing
// and when the text needs more keycodes than there are.
TEST_F(X11Input, TextReachesAProgramThatIsBusyWhileItIsTyped) {
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const int spare = freeKeycodes(conn->display());
  ASSERT_GE(kManyCharacters.size(), 2 * spare);
  struct Case {
    const char* what;
    QStringList texts;
    bool pause;  // typing pauses while the program is busy
  };
  const Case cases[] = {
      {"busy through a pause in typing", {QStringLiteral("slow ✓")}, true},
      {"characters lent before and new ones", {QStringLiteral("xyz €")}, true},
      {"more characters than spare keycodes",
       {kManyCharacters.left(spare), kManyCharacters.mid(spare, spare)},
       false},
  };
  std::string expected;
  for (const Case& c : cases) {
    peer->send("stall");
    ASSERT_TRUE(peer->waitFor("asleep"));
    for (const QString& t : c.texts) injector->apply(InputEvent::Text{t});
    if (c.pause) sink->giveBackHandled();
    // Not waited for: typing may have to wait for the program.
    peer->send("wake");
    ASSERT_TRUE(peer->waitFor("awake"));
    expected += c.texts.join(QString()).toStdString();
    EXPECT_EQ(text(), expected) << c.what;
  }
  // Once the program has handled them, the keycodes go back at a pause.
  EXPECT_TRUE(test::waitUntil([&] {
    sink->giveBackHandled();
    sink->flush();
    return freeKeycodes(conn->display()) == spare;
  }));
}

// The keycodes lent for text go back to having no keysym: after a pause in
// typing, and when the sink goes away.
TEST(X11InputSink, LentKeycodesAreGivenBack) {
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  const int before = freeKeycodes(conn->display());
  auto sink = x11::X11InputSink::create();
  ASSERT_TRUE(sink);
  sink->typeText(QStringLiteral("äöü"));
  sink->flush();
  EXPECT_EQ(freeKeycodes(conn->display()), before - 3);
  EXPECT_TRUE(test::waitUntil([&] { return freeKeycodes(conn->display()) == before; }, 20000));

  sink->typeText(QStringLiteral("ñ"));
  sink->flush();
  EXPECT_EQ(freeKeycodes(conn->display()), before - 1);
  sink.reset();
  EXPECT_EQ(freeKeycodes(conn->display()), before);
}

// A focused window that says it answers pings, of a program that takes
// keys but never reads its events (hung).
Window hungWindow(x11::XConnection& conn) {
  Display* d = conn.display();
  const Window w = XCreateSimpleWindow(d, Window(conn.root()), 0, 0, 100, 100, 0, 0, 0);
  Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  XSetWMProtocols(d, w, &ping, 1);
  XMapWindow(d, w);
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  return w;
}

// A program that takes keys and says it answers pings, but never does
// (hung), holds typing up for a bounded time only; one that goes away, not
// at all.
TEST(X11InputSink, AProgramThatNeverAnswersHoldsTypingUpOnlyForABoundedTime) {
  struct Case {
    const char* what;
    bool goesAway;
    int waitedFor;  // log lines saying that typing gave up waiting
  };
  const Case cases[] = {{"never answers", false, 1}, {"goes away", true, 0}};
  for (const Case& c : cases) {
    auto conn = x11::XConnection::open();
    ASSERT_TRUE(conn);
    Display* d = conn->display();
    const Window w = hungWindow(*conn);
    const int spare = freeKeycodes(d);
    log::TestSink logs;
    auto sink = x11::X11InputSink::create();
    ASSERT_TRUE(sink);
    sink->typeText(kManyCharacters.left(spare));
    sink->flush();
    if (c.goesAway) {
      XDestroyWindow(d, w);
      XSync(d, False);
    }
    sink->typeText(kManyCharacters.mid(spare, spare));
    sink->flush();
    EXPECT_EQ(logs.count(log::Category::Host,
                         "a program did not handle typed keys within 5 s; lending its keycodes anew"),
              c.waitedFor)
        << c.what;
  }
}

// While typing waits for a program, what waits behind it is bounded by what
// a person types or pastes in a few seconds: text and events past the bounds
// are dropped, and the log says so, but a key pressed before is released all
// the same.
TEST(X11InputSink, WhatWaitsWhileTypingIsHeldUpIsBounded) {
  using Sink = x11::X11InputSink;
  auto conn = x11::XConnection::open();
  ASSERT_TRUE(conn);
  hungWindow(*conn);
  const int spare = freeKeycodes(conn->display());
  auto sink = Sink::create();
  ASSERT_TRUE(sink);
  // Every spare keycode lent to a character whose keys the program has not
  // handled: a new character waits for it (kAnswerWait).
  sink->typeText(kManyCharacters.left(spare));
  sink->flush();
  log::TestSink logs;
  sink->typeText(kManyCharacters.mid(spare, 1));
  sink->key(KEY_LEFTSHIFT, true);
  const QString chunk(20, u'x');
  constexpr qsizetype kChunksThatFit = Sink::kMaxWaitingText / 20;  // with a character or none before them
  static_assert(kChunksThatFit * 20 + 1 <= Sink::kMaxWaitingText &&
                (kChunksThatFit + 1) * 20 > Sink::kMaxWaitingText);
  for (qsizetype i = 0; i < kChunksThatFit + 5; ++i) sink->typeText(chunk);
  // Moves to places told apart by x: the last one queued is where the
  // pointer is said to be.
  for (size_t i = 0; i < Sink::kMaxWaitingEvents; ++i) sink->movePointer(QPointF(double(i), 0));
  const std::optional<QPointF> lastQueued = sink->pointerLocation();
  ASSERT_TRUE(lastQueued);
  const size_t movesDropped = Sink::kMaxWaitingEvents - size_t(lastQueued->x()) - 1;
  EXPECT_GT(movesDropped, 0u);
  sink->key(KEY_LEFTSHIFT, false);
  sink->key(KEY_A, true);
  sink->key(KEY_A, false);
  sink->flush();

  EXPECT_EQ(logs.count(log::Category::Host,
                       "input is dropped until typing catches up: more waits than a "
                       "person types in a few seconds"),
            1);
  EXPECT_EQ(
      logs.count(log::Category::Host,
                 QStringLiteral("typing caught up: %1 events dropped, 100 characters of text among them")
                     .arg(5 + movesDropped + 2)),
      1)
      << QStringList(logs.lines(log::Category::Host).begin(), logs.lines(log::Category::Host).end())
             .join(" / ")
             .toStdString();
  char keys[32] = {};
  XQueryKeymap(conn->display(), keys);
  const int shift = KEY_LEFTSHIFT + 8;
  EXPECT_FALSE(keys[shift / 8] & (1 << (shift % 8))) << "Shift stays held";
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
