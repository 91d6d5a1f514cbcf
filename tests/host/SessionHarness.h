#pragma once

// A host session over fakes: displays, capture, input, clipboard, windows,
// focus and the peer link, with virtual time on the main thread and the
// capture queue, and waits that skip themselves.

#include "core/Log.h"
#include "host/FakeCapture.h"
#include "host/FakeClipboard.h"
#include "host/FakeDisplayPort.h"
#include "host/FakePeerLink.h"
#include "host/FakeWindows.h"
#include "host/HostSession.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::test {

// Records what it is asked to post; the pointer is where the test puts it.
class FakeInputSink final : public InputSink {
 public:
  std::optional<QPointF> pointerLocation() override {
    std::lock_guard lock(mutex);
    return pointer;
  }
  void movePointer(QPointF to) override {
    std::lock_guard lock(mutex);
    pointer = to;
    add(QStringLiteral("move %1,%2").arg(to.x()).arg(to.y()));
  }
  void button(MouseButton b, bool down, QPointF at, int) override {
    std::lock_guard lock(mutex);
    pointer = at;
    add(QStringLiteral("%1 %2").arg(mouseButtonName(b), down ? "down" : "up"));
  }
  void scroll(int vertical, int horizontal) override {
    std::lock_guard lock(mutex);
    add(QStringLiteral("scroll %1 %2").arg(vertical).arg(horizontal));
  }
  double scrollStepPixels() const override { return 10; }
  void key(int evdev, bool down) override {
    std::lock_guard lock(mutex);
    add(QStringLiteral("key %1 %2").arg(evdev).arg(down ? "down" : "up"));
  }
  void typeText(const QString& text) override {
    std::lock_guard lock(mutex);
    add("text " + text);
  }
  Duration doubleClickInterval() override { return std::chrono::milliseconds(500); }

  QStringList take() {
    std::lock_guard lock(mutex);
    QStringList out = log;
    log.clear();
    return out;
  }
  void put(QPointF p) {
    std::lock_guard lock(mutex);
    pointer = p;
  }

  std::mutex mutex;
  std::optional<QPointF> pointer = QPointF(0, 0);
  QStringList log;
  std::function<void(const std::string&)> shared;

 private:
  void add(const QString& e) {
    log.push_back(e);
    if (shared) shared("input " + e.toStdString());
  }
};

// Desktop actions the test offers; what was asked is recorded.
class FakeDesktopActions final : public DesktopActionPort {
 public:
  QList<DesktopAction> available() override { return offered; }
  void perform(DesktopAction action) override { performed.push_back(action); }
  QList<DesktopAction> offered;
  std::vector<DesktopAction> performed;
};

// The kind of a message: its JSON key.
inline QString kindOf(const ControlMessage& m) {
  return QJsonDocument::fromJson(*m.encode()).object().keys().value(0);
}
inline QStringList kinds(const std::vector<ControlMessage>& list) {
  QStringList out;
  for (const auto& m : list) out << kindOf(m);
  return out;
}
template <class T>
std::vector<T> only(const std::vector<ControlMessage>& list) {
  std::vector<T> out;
  for (const auto& m : list)
    if (auto* v = m.as<T>()) out.push_back(*v);
  return out;
}

// Displays 1 (main, 1920x1080) and 2 (1280x1024, to its right).
class SessionTest : public ::testing::Test {
 protected:
  static constexpr QRect kMain{0, 0, 1920, 1080};
  static constexpr QRect kSide{1920, 0, 1280, 1024};

  SessionTest() {
    port->addDisplay(1, kMain, "Built-in");
    port->addDisplay(2, kSide, "Side");
    links.videoSink = frames;
  }
  ~SessionTest() override {
    if (session && !session->isClosed()) closeSession();
    session.reset();
    // Work that still holds the session lets it go on the main thread.
    EXPECT_TRUE(QTest::qWaitFor([] { return HostSession::liveCount() == 0; }, 5000))
        << "a session outlives its test";
    // As the program does before it leaves: a thread still winding down
    // would run on while the process ends.
    EXPECT_TRUE(HostSession::drain(std::chrono::milliseconds(5000))) << "a session's thread outlives its test";
    settle();
  }

  HostSessionEnv env() {
    HostSessionEnv e;
    e.links = &links;
    e.displays = port;
    e.capture = backend;
    e.input = &input;
    e.clipboard = &clipboard;
    e.windows = &windows;
    e.desktopActions = withDesktopActions ? &desktopActions : nullptr;
    e.focusSource = focusSource;
    e.fallbackIceServers = {IceServerConfig{{QStringLiteral("stun:fallback.test:3478")}, {}, {}}};
    e.clock = &time;
    e.scheduler = &time;
    e.sleeper = &sleeper;
    e.captureQueue = [q = queue] { return q; };
    e.registry = &registry;
    return e;
  }

  void make(DisplayId display = 1, bool relayOnly = false, QList<IceServerConfig> ice = {}) {
    HostSessionSetup setup;
    setup.iceServers = std::move(ice);
    setup.relayOnly = relayOnly;
    setup.displayID = display;
    setup.signal = signal;
    session = HostSession::create(setup, env());
    session->onState = [this](PeerConnectionState s) {
      states.push_back(s);
      held.push_back(input.take());
    };
    session->onCaptureBlocked = [this](bool b) { blockedReports.push_back(b); };
    session->onCaptureFailed = [this] { ++failedReports; };
    link = links.last;
    ctl = link->channel("ctl");
    mv = link->channel("mv");
  }

  // Starts and waits for the outcome.
  std::optional<HostSessionPort::StartFailure> start() {
    auto outcome = std::make_shared<std::optional<std::optional<HostSessionPort::StartFailure>>>();
    session->start([outcome](const std::optional<HostSessionPort::StartFailure>& f) { *outcome = f; });
    EXPECT_TRUE(settleUntil([&] { return outcome->has_value(); })) << "start never finished";
    return outcome->value_or(std::nullopt);
  }
  void started(DisplayId display = 1) {
    make(display);
    ASSERT_EQ(start(), std::nullopt);
  }
  // Opens both channels and runs what is due at once.
  void openChannels() {
    ctl->setState(DataChannel::State::Open);
    mv->setState(DataChannel::State::Open);
    settle();
    time.advance(Duration::zero());
    settle();
  }
  // A message from the viewer on "ctl", handled.
  void send(const ControlMessage& m) {
    ctl->deliver(m);
    settle();
  }
  void closeSession() { EXPECT_TRUE(closeAndWait()) << "close never finished"; }
  // Closes the session; whether the close finished in time.
  bool closeAndWait() {
    auto finished = std::make_shared<bool>(false);
    session->close([finished] { *finished = true; });
    return settleUntil([&] { return *finished; });
  }

  // Processes events until nothing is queued or running: what was set off
  // so far has happened. Bounded by real time.
  void settle() {
    test::settle([&] { return (session && session->backgroundWorkPending()) || queue->pending() > 0; });
  }
  // Settles until `done` holds, at most `ms` of real time; whether it came to hold.
  bool settleUntil(const std::function<bool()>& done, int ms = 5000) {
    return QTest::qWaitFor(
        [&] {
          settle();
          return done();
        },
        ms);
  }
  // Moves virtual time in small steps, letting other threads catch up.
  void advance(Duration d, Duration step = std::chrono::milliseconds(10)) {
    for (Duration t{0}; t < d; t += step) {
      time.advance(std::min(step, d - t));
      settle();
    }
  }
  int hostLines(const QString& text) { return log.count(log::Category::Host, text); }
  int linesContaining(const QString& part) {
    int n = 0;
    for (const QString& l : log.lines(log::Category::Host)) n += l.contains(part) ? 1 : 0;
    return n;
  }

  VirtualTime time;
  std::shared_ptr<TestWorkQueue> queue = std::make_shared<TestWorkQueue>(time);
  std::shared_ptr<FakeDisplayPort> port = std::make_shared<FakeDisplayPort>();
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>(port);
  std::shared_ptr<RecordingSink> frames = std::make_shared<RecordingSink>();
  FakeInputSink input;
  FakeClipboard clipboard;
  FakeWindows windows;
  FakeDesktopActions desktopActions;
  bool withDesktopActions = true;
  RecordingSleeper sleeper;
  TextFocusWatcher::SourceFactory focusSource;
  FakeLinkFactory links;
  DisplayRegistry registry;
  log::TestSink log;
  std::shared_ptr<SignalSender> signal;

  std::shared_ptr<HostSession> session;
  std::shared_ptr<FakePeerLink> link;
  std::shared_ptr<FakeDataChannel> ctl;
  std::shared_ptr<FakeDataChannel> mv;
  std::vector<PeerConnectionState> states;
  std::vector<QStringList> held;  // input posted before each state report
  std::vector<bool> blockedReports;
  int failedReports = 0;
};

}  // namespace qm::test
