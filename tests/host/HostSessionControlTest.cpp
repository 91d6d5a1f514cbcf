// The host session's data channels: what starts when "ctl" opens, the
// incoming messages and their limits, the cursor, clipboard and focus reports.
#include "core/MacKeyTable.h"
#include "core/MainThread.h"
#include "host/SessionHarness.h"
#include "support/QtPrinters.h"

#include <condition_variable>
#include <mutex>

#include <linux/input-event-codes.h>

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::kinds;
using test::only;

class HostSessionControl : public test::SessionTest {};

TEST_F(HostSessionControl, OpeningCtlRepeatsTheBlockThenListsDisplaysAndStartsEveryTimerOnce) {
  started(1);
  backend->setAccess(false);
  session->captureWasBlocked();  // before "ctl" is open: nothing goes out
  EXPECT_EQ(ctl->attempts(), 0);
  mv->setState(DataChannel::State::Open);  // "mv" alone starts nothing
  settle();
  EXPECT_TRUE(mv->take().empty());

  ctl->setState(DataChannel::State::Open);
  settle();
  time.advance(Duration::zero());  // what is due at once
  settle();
  const auto sent = ctl->take();
  EXPECT_EQ(kinds(sent), (QStringList{"captureBlocked", "displays"}));
  const auto lists = only<ControlMessage::Displays>(sent);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].current, 1u);
  ASSERT_EQ(lists[0].displays.size(), 2);
  EXPECT_EQ(lists[0].displays[0], (DisplayDescriptor{1, "Built-in", 1920, 1080, 1920, 1080, true, false}));
  EXPECT_EQ(lists[0].displays[1], (DisplayDescriptor{2, "Side", 1280, 1024, 1280, 1024, false, false}));
  // The cursor's first tick is immediate.
  EXPECT_EQ(only<ControlMessage::Cursor>(mv->take()).size(), 1u);
  const auto events = link->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "stats log"), 1);
  ASSERT_TRUE(link->statsLine);
  log.clear();
  link->statsLine("stats path=local");
  EXPECT_EQ(hostLines("stats path=local"), 1);

  // Frame-rate checks at 6 s, then every 2 s; the clipboard poll from 500 ms.
  clipboard.copy(QStringLiteral("copied"));
  advance(490ms);
  EXPECT_TRUE(ctl->take().empty());
  advance(10ms);
  EXPECT_EQ(only<ControlMessage::Clipboard>(ctl->take()).size(), 1u);
  advance(5490ms);
  EXPECT_EQ(link->statsRequests, 0);
  advance(10ms);
  EXPECT_EQ(link->statsRequests, 1);
  advance(2s);
  EXPECT_EQ(link->statsRequests, 2);

  // "ctl" opens once: a repeated report starts nothing again.
  ctl->setState(DataChannel::State::Open);
  settle();
  EXPECT_TRUE(only<ControlMessage::Displays>(ctl->take()).empty());
  const auto again = link->events();
  EXPECT_EQ(std::count(again.begin(), again.end(), "stats log"), 1);
}

TEST_F(HostSessionControl, OversizedMalformedAndImplausibleMessagesAreDropped) {
  started(1);
  openChannels();
  auto padded = [](qsizetype size) {
    QByteArray b = *ControlMessage(ControlMessage::Input{InputEvent::MoveTo{0.5, 0.5}}).encode();
    return b + QByteArray(size - b.size(), ' ');
  };
  struct Case {
    const char* name;
    QByteArray bytes;
    bool injected;
  };
  const Case cases[] = {
      {"at the limit", padded(kMaxControlMessageBytes), true},
      {"one byte over", padded(kMaxControlMessageBytes + 1), false},
      {"not JSON", "{\"input\":", false},
      {"two kinds", R"({"input":{"_0":{"moveTo":{"x":0.5,"y":0.5}}},"requestClipboard":{}})", false},
      {"implausible", *ControlMessage(ControlMessage::Input{InputEvent::MoveTo{5, 0.5}}).encode(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input.put(QPointF(0, 0));
    input.take();
    ctl->deliver(c.bytes);
    settle();
    EXPECT_EQ(input.take(), c.injected ? QStringList{"move 960,540"} : QStringList{});
  }
  // "mv" carries input as well.
  mv->deliver(ControlMessage::Input{InputEvent::Key{0, true}});
  settle();
  EXPECT_EQ(input.take(), QStringList{QStringLiteral("key %1 down").arg(KEY_A)});
}

TEST_F(HostSessionControl, ClipboardFromTheViewerIsWrittenUpToTheLimitAndNotSentBack) {
  started(1);
  openChannels();
  ctl->take();
  const struct {
    const char* name;
    QString text;
    bool written;
  } cases[] = {
      {"at the limit", QString(kMaxClipboardBytes / 2, QChar(0xe9)), true},  // 2 bytes each
      {"one byte over", QString(kMaxClipboardBytes, 'x') + "y", false},
      {"empty", QString(), true},
      {"plain", QStringLiteral("hello"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard.copy(QStringLiteral("before"));
    advance(500ms);
    ctl->take();
    const qint64 count = clipboard.changeCount();
    send(ControlMessage::Clipboard{c.text});
    EXPECT_EQ(clipboard.changeCount(), count + (c.written ? 1 : 0));
    EXPECT_EQ(clipboard.text(), c.written ? std::optional(c.text) : std::optional<QString>("before"));
    advance(1s);
    EXPECT_TRUE(ctl->take().empty()) << "sent back";
  }
}

TEST_F(HostSessionControl, ClipboardForTheViewerGoesOnlyWhenItFitsTheLimitAndTheChannel) {
  started(1);
  openChannels();
  ctl->take();
  const struct {
    const char* name;
    QString text;
    bool sent;
  } cases[] = {
      {"plain", QStringLiteral("hello"), true},
      {"empty", QString(), false},
      {"large", QString(200'000, 'x'), true},
      // Within the text limit, but the message around it would not fit the channel.
      {"at the text limit", QString(kMaxClipboardBytes, 'x'), false},
      {"over the text limit", QString(kMaxClipboardBytes + 1, 'x'), false},
      {"grows when escaped", QString(50'000, QChar(1)), false},  // 300,000 bytes as JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ctl->attempts();
    clipboard.copy(c.text);
    advance(500ms);
    const auto sent = only<ControlMessage::Clipboard>(ctl->take());
    if (c.sent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].text, c.text);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(ctl->attempts(), before) << "a send that could only fail was tried";
    }
    EXPECT_TRUE(ctl->isOpen());
  }
}

TEST_F(HostSessionControl, RequestedClipboardIsSentEvenUnchangedAndNotAgainByThePoll) {
  started(1);
  openChannels();
  clipboard.copy(std::nullopt);  // nothing that is text
  advance(500ms);
  ctl->take();
  send(ControlMessage::RequestClipboard{});
  EXPECT_FALSE(settleUntil([&] { return !ctl->take().empty(); }, 300)) << "nothing to send";

  clipboard.copy(QStringLiteral("on the host"));
  advance(500ms);
  EXPECT_EQ(only<ControlMessage::Clipboard>(ctl->take()).size(), 1u);
  send(ControlMessage::RequestClipboard{});
  std::vector<ControlMessage::Clipboard> answered;
  ASSERT_TRUE(settleUntil([&] {
    for (auto& c : only<ControlMessage::Clipboard>(ctl->take())) answered.push_back(c);
    return !answered.empty();
  }));
  EXPECT_EQ(answered[0].text, "on the host");
  advance(1s);
  EXPECT_TRUE(ctl->take().empty());
}

TEST(HostSessionRules, ViewportAndHighResolutionSizesAreClamped) {
  struct Case {
    qint64 w, h;
    QSizeF want;
  };
  for (const Case& c : {Case{100, 100, {320, 240}}, Case{10000, 5000, {8192, 5000}},
                        Case{1920, 241, {1920, 241}}, Case{-5, 9000, {320, 8192}}}) {
    EXPECT_EQ(HostSession::clampViewport(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
  struct Retina {
    qint64 w, h;
    std::optional<QSizeF> want;
  };
  for (const Retina& c :
       {Retina{0, 900, std::nullopt}, Retina{1512, 0, std::nullopt}, Retina{700, 400, QSizeF(800, 500)},
        Retina{3000, 1500, QSizeF(2048, 1500)}, Retina{1512, 982, QSizeF(1512, 982)}}) {
    EXPECT_EQ(HostSession::clampRetina(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST_F(HostSessionControl, AtMostOneViewportASecondWithTheNewestSizeLast) {
  started(1);
  openChannels();
  auto* stream = backend->last();
  ASSERT_TRUE(stream);
  auto size = [&] { return QSize(stream->config().width, stream->config().height); };

  send(ControlMessage::Viewport{960, 540});  // the first is applied at once
  EXPECT_EQ(stream->updates, 1);
  EXPECT_EQ(size(), QSize(960, 540));
  advance(300ms);
  send(ControlMessage::Viewport{1280, 720});
  advance(690ms);
  EXPECT_EQ(stream->updates, 1);
  advance(10ms);  // 0.7 s after it came
  EXPECT_EQ(stream->updates, 2);
  EXPECT_EQ(size(), QSize(1280, 720));

  // Three within the second: one deferred apply, with the last size.
  send(ControlMessage::Viewport{640, 360});
  advance(100ms);
  send(ControlMessage::Viewport{800, 450});
  advance(100ms);
  send(ControlMessage::Viewport{100, 100});  // clamped to 320 by 240
  advance(2s);
  EXPECT_EQ(stream->updates, 3);
  EXPECT_EQ(size(), QSize(320, 180));  // the display's shape inside 320 by 240
}

TEST_F(HostSessionControl, HighResolutionRequestsWaitForASecondOfQuiet) {
  started(1);
  openChannels();
  for (int i = 0; i < 4; ++i) {
    send(ControlMessage::Retina{1000 + i, 700});
    advance(500ms);
  }
  EXPECT_TRUE(port->createdSpecs().empty());
  advance(500ms);
  ASSERT_EQ(port->createdSpecs().size(), 1u);
  EXPECT_EQ(port->createdSpecs()[0].width, 1003);
  EXPECT_EQ(port->createdSpecs()[0].height, 700);
  EXPECT_EQ(session->hiDpiDisplay(), std::optional<DisplayId>(100));
}

TEST_F(HostSessionControl, CursorGoesOnMvOnlyWhenItMovedOnTheSharedDisplay) {
  started(1);
  input.put(QPointF(480, 270));
  openChannels();
  auto cursors = [&] { return only<ControlMessage::Cursor>(mv->take()); };
  EXPECT_EQ(cursors(), (std::vector<ControlMessage::Cursor>{{0.25, 0.25}}));
  advance(100ms);
  EXPECT_TRUE(cursors().empty()) << "still";
  input.put(QPointF(2000, 100));  // on the other display
  advance(100ms);
  EXPECT_TRUE(cursors().empty());
  input.put(QPointF(480, 270));  // back where it was last sent
  advance(33ms);
  EXPECT_EQ(cursors(), (std::vector<ControlMessage::Cursor>{{0.25, 0.25}}));
  mv->setState(DataChannel::State::Closed);
  input.put(QPointF(960, 540));
  advance(100ms);
  EXPECT_EQ(mv->attempts(), 2);
}

// A focused text field at a place the test sets; read on the watcher's thread.
class FixedFocus : public FocusSource {
 public:
  bool available() override { return true; }
  std::optional<FocusedElement> focused() override {
    return FocusedElement{true, QRectF(480, 540, 10, 20), std::nullopt};
  }
};

TEST_F(HostSessionControl, FocusedTextGoesToTheViewerNormalisedToTheSharedDisplay) {
  focusSource = [] { return std::make_unique<FixedFocus>(); };
  started(1);
  openChannels();
  std::vector<ControlMessage::TextFocus> focus;
  ASSERT_TRUE(settleUntil(
      [&] {
        for (auto& f : only<ControlMessage::TextFocus>(ctl->take())) focus.push_back(f);
        return !focus.empty();
      },
      3000));
  EXPECT_TRUE(focus[0].active);
  EXPECT_DOUBLE_EQ(*focus[0].x, 0.25);
  EXPECT_DOUBLE_EQ(*focus[0].y, 0.5);
  EXPECT_DOUBLE_EQ(*focus[0].width, 10.0 / 1920);
  EXPECT_DOUBLE_EQ(*focus[0].height, 20.0 / 1080);
}

TEST_F(HostSessionControl, DesktopActionsAreListedWithTheDisplaysAndTakenOnlyWhenOffered) {
  using DA = DesktopAction;
  const struct {
    const char* name;
    bool port;
    QList<DA> offered;
    std::vector<DA> performed;  // after asking for next, then the overview
  } cases[] = {
      {"a desktop with workspaces", true, {DA::previous, DA::next}, {DA::next}},
      {"a desktop with an overview only", true, {DA::overview}, {DA::overview}},
      {"no desktop actions at all", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (session && !session->isClosed()) closeSession();
    withDesktopActions = c.port;
    desktopActions.offered = c.offered;
    desktopActions.performed.clear();
    started(1);
    openChannels();
    const auto lists = only<ControlMessage::Displays>(ctl->take());
    ASSERT_EQ(lists.size(), 1u);
    // Said also when empty: this host never takes the key combinations for them.
    EXPECT_EQ(lists[0].desktopActions, std::optional(c.offered));

    send(ControlMessage::Desktop{DA::next});
    send(ControlMessage::Desktop{DA::overview});
    EXPECT_EQ(desktopActions.performed, c.performed);
    input.take();
    // Control with an arrow, typed by the user, stays a key combination.
    for (auto [code, down] : {std::pair{mackey::kControl, true},
                              {mackey::kRightArrow, true},
                              {mackey::kRightArrow, false},
                              {mackey::kControl, false}}) {
      send(ControlMessage::Input{InputEvent::Key{code, down}});
    }
    EXPECT_EQ(input.take(), (QStringList{QStringLiteral("key %1 down").arg(KEY_LEFTCTRL),
                                         QStringLiteral("key %1 down").arg(KEY_RIGHT),
                                         QStringLiteral("key %1 up").arg(KEY_RIGHT),
                                         QStringLiteral("key %1 up").arg(KEY_LEFTCTRL)}));
    EXPECT_EQ(desktopActions.performed, c.performed);
  }
}

// Keeps whoever calls it until the test lets go (at most 20 s): another
// program that answers late, or never while the test looks.
class Hold {
 public:
  void operator()() {
    std::unique_lock lock(mutex_);
    ++inside_;
    cv_.wait_for(lock, 20s, [&] { return released_; });
    --inside_;
  }
  bool waiting() {
    std::lock_guard lock(mutex_);
    return inside_ > 0;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool released_ = false;
};

TEST_F(HostSessionControl, AClipboardOwnerThatAnswersLateOrNeverHoldsNothingElse) {
  enum class Kind { readLate, readNever, writeLate };
  const struct {
    const char* name;
    Kind kind;
    // Input after the viewer's text waits for it (a paste must find it);
    // input after a read does not.
    bool inputWaits;
  } cases[] = {
      {"a read answered late", Kind::readLate, false},
      {"a read never answered while the session runs", Kind::readNever, false},
      {"a write answered late", Kind::writeLate, true},
  };
  const QStringList key{QStringLiteral("key %1 down").arg(KEY_A)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (session && !session->isClosed()) closeSession();
    started(1);
    openChannels();
    ctl->take();
    input.take();
    auto hold = std::make_shared<Hold>();
    // No settle() from here while the owner holds on: it waits for the
    // clipboard's work.
    if (c.kind == Kind::writeLate) {
      clipboard.onWrite = [hold] { (*hold)(); };
      ctl->deliver(ControlMessage::Clipboard{QStringLiteral("from the viewer")});
    } else {
      clipboard.onRead = [hold] { (*hold)(); };
      clipboard.copy(QStringLiteral("copied on the host"));
      time.advance(500ms);  // the poll
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold->waiting(); }, 5000)) << "the clipboard was never asked";

    // The main thread goes on meanwhile: input arrives and the timers run
    // (the pointer's moves are reported); the polls due do not pile up
    // behind the one that waits.
    ctl->deliver(ControlMessage::Input{InputEvent::Key{0, true}});
    bool keyHandled = false;  // posted after the key's message, so run after it
    postToMain([&] { keyHandled = true; });
    mv->take();
    input.put(QPointF(900 + 10 * int(c.kind), 540));  // a place it has not been
    QStringList injected;
    bool cursorSent = false;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          time.advance(HostSession::kClipboardEvery);
          injected += input.take();
          cursorSent = cursorSent || !only<ControlMessage::Cursor>(mv->take()).empty();
          return cursorSent && keyHandled && (c.inputWaits || !injected.isEmpty());
        },
        5000));
    EXPECT_TRUE(hold->waiting()) << "the main thread waited for the clipboard";
    EXPECT_EQ(injected, c.inputWaits ? QStringList{} : key);

    if (c.kind == Kind::readNever) {
      // The session ends without waiting for the read.
      bool closed = false;
      session->close([&] { closed = true; });
      EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, 5000));
      EXPECT_TRUE(hold->waiting());
      hold->release();
      continue;
    }
    hold->release();
    if (c.kind == Kind::readLate) {
      std::vector<ControlMessage::Clipboard> sent;
      EXPECT_TRUE(settleUntil([&] {
        for (auto& m : only<ControlMessage::Clipboard>(ctl->take())) sent.push_back(m);
        return !sent.empty();
      }));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].text, "copied on the host");
    } else {
      // The held key follows the text onto the clipboard, and the text never
      // goes back to the viewer.
      EXPECT_TRUE(settleUntil([&] {
        injected += input.take();
        return !injected.isEmpty();
      }));
      EXPECT_EQ(injected, key);
      EXPECT_EQ(clipboard.text(), QStringLiteral("from the viewer"));
      advance(1s, 100ms);
      EXPECT_TRUE(only<ControlMessage::Clipboard>(ctl->take()).empty()) << "the viewer's own text came back";
    }
    clipboard.onRead = nullptr;
    clipboard.onWrite = nullptr;
  }
  clipboard.onRead = nullptr;
  clipboard.onWrite = nullptr;
}

// While the viewer's text waits for a clipboard owner that answers late,
// what waits behind it is bounded: one text (a newer one takes its place, as
// it would on the clipboard a moment later), and no more input than a person
// types in a few seconds (then input goes on, in order). Nothing here may
// settle() while the owner holds on: it waits for the clipboard's work.
class HeldClipboard : public HostSessionControl {
 protected:
  void SetUp() override {
    started(1);
    openChannels();
    ctl->take();
    input.take();
    holdWrite(QStringLiteral("first"));
  }
  // The viewer's `text`, whose write the owner holds up until letGo().
  void holdWrite(const QString& text) {
    hold = std::make_shared<Hold>();
    clipboard.onWrite = [hold = hold] { (*hold)(); };
    ctl->deliver(ControlMessage::Clipboard{text});
    ASSERT_TRUE(QTest::qWaitFor([&] { return hold->waiting(); }, 5000)) << "the clipboard was never written";
  }
  void TearDown() override {
    clipboard.onWrite = nullptr;
    if (hold) hold->release();
  }
  // The messages delivered so far are handled: a call posted after them has run.
  void handled() {
    bool done = false;
    postToMain([&] { done = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  }
  // A press and release of A, `n` times, as "key" lines.
  static QStringList typed(size_t n) {
    QStringList lines;
    for (size_t i = 0; i < n; ++i)
      lines << QStringLiteral("key %1 down").arg(KEY_A) << QStringLiteral("key %1 up").arg(KEY_A);
    return lines;
  }
  void type(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ctl->deliver(ControlMessage::Input{InputEvent::Key{mackey::kA, true}});
      ctl->deliver(ControlMessage::Input{InputEvent::Key{mackey::kA, false}});
    }
  }
  void letGo() {
    clipboard.onWrite = nullptr;
    hold->release();
  }
  // Lets the owner go; the `lines` of input that then follow.
  QStringList injectedOnceWritten(qsizetype lines) {
    letGo();
    QStringList injected;
    EXPECT_TRUE(settleUntil([&] {
      injected += input.take();
      return injected.size() >= lines;
    }));
    return injected;
  }

  std::shared_ptr<Hold> hold;
};

TEST_F(HeldClipboard, ANewerTextTakesThePlaceOfTheOneWaitingToBeWritten) {
  const qint64 before = clipboard.changeCount();
  for (const char* text : {"second", "third", "fourth"}) {
    ctl->deliver(ControlMessage::Clipboard{QString::fromLatin1(text)});
    type(1);
  }
  handled();
  EXPECT_EQ(input.take(), QStringList{}) << "input went before the text";
  EXPECT_EQ(injectedOnceWritten(6), typed(3));
  EXPECT_EQ(clipboard.changeCount(), before + 2);  // "first", then the newest
  EXPECT_EQ(clipboard.text(), QStringLiteral("fourth"));
  EXPECT_EQ(
      hostLines("clipboard: 2 texts from the viewer were replaced by newer text before they were written"),
      1);
}

TEST_F(HeldClipboard, InputWaitsForTheTextOnlyAsLongAsAPersonTypesInAFewSeconds) {
  static_assert(HostSession::kMaxHeldInput % 2 == 0);
  type(HostSession::kMaxHeldInput / 2);
  handled();
  EXPECT_EQ(input.take(), QStringList{});
  // One more: everything that waited goes, in order, and what follows too.
  type(1);
  handled();
  EXPECT_EQ(input.take(), typed(HostSession::kMaxHeldInput / 2 + 1));
  EXPECT_EQ(
      hostLines(QStringLiteral("input goes on without waiting for the viewer's clipboard text: %1 events "
                               "waited")
                    .arg(HostSession::kMaxHeldInput)),
      1);
  type(1);
  handled();
  EXPECT_EQ(input.take(), typed(1));

  // Once the text is written, input after the next one waits for it again.
  letGo();
  EXPECT_TRUE(settleUntil([&] { return clipboard.text() == QStringLiteral("first"); }));
  holdWrite(QStringLiteral("again"));
  type(1);
  handled();
  EXPECT_EQ(input.take(), QStringList{});
  EXPECT_EQ(injectedOnceWritten(2), typed(1));
}

// A focus source whose element reads never come back while the test looks.
class HangingFocus : public FocusSource {
 public:
  explicit HangingFocus(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  bool available() override { return true; }
  std::optional<FocusedElement> focused() override {
    (*hold_)();
    return std::nullopt;
  }

 private:
  std::shared_ptr<Hold> hold_;
};

TEST_F(HostSessionControl, AFocusSourceThatHangsHoldsNeitherInputNorTheSessionsEnd) {
  auto hold = std::make_shared<Hold>();
  focusSource = [hold] { return std::make_unique<HangingFocus>(hold); };
  started(1);
  openChannels();
  input.take();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hold->waiting(); }, 5000)) << "no focus poll";

  send(ControlMessage::Input{InputEvent::Key{0, true}});
  EXPECT_EQ(input.take(), QStringList{QStringLiteral("key %1 down").arg(KEY_A)});

  // The session ends and goes while the poll still waits.
  closeSession();
  session.reset();
  EXPECT_TRUE(QTest::qWaitFor([] { return HostSession::liveCount() == 0; }, 5000));
  EXPECT_TRUE(hold->waiting()) << "the end waited for the poll";
  // The end of the process would: the poll's thread still runs.
  EXPECT_FALSE(HostSession::drain(std::chrono::milliseconds(0)));

  hold->release();
  EXPECT_TRUE(HostSession::drain(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qm
