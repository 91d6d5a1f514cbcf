// A host session on a private X server, streaming to a test viewer over a
// real peer link on the loopback interface: the picture of the chosen
// monitor, input arriving at another X client, the clipboard both ways,
// display selection, blocked capture, and a teardown that leaves nothing
// behind.
#include "core/Log.h"
#include "host/HostSession.h"
#include "platform/atspi/AtspiFocusSource.h"
#include "platform/webrtc/WebRtc.h"
#include "platform/x11/X11CaptureBackend.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11HostDesktop.h"
#include "support/PeerProcess.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Painter;
using test::PeerProcess;

using test::waitUntil;

// The peer's next line with this start; the event loop runs meanwhile.
std::optional<QByteArray> peerLine(PeerProcess& peer, const QByteArray& prefix, int ms = 5000) {
  std::optional<QByteArray> line;
  waitUntil(
      [&] {
        line = peer.waitFor(prefix, 1);
        return line.has_value();
      },
      ms);
  return line;
}

// Payloads of one side, handed to the other side on the main thread, as a
// signaling service would deliver them.
class Relay final : public SignalSender {
 public:
  void send(const SignalPayload& payload) override {
    std::function<void(const SignalPayload&)> to;
    {
      std::lock_guard lock(mutex_);
      to = to_;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [to, payload] {
          if (to) to(payload);
        },
        Qt::QueuedConnection);
  }
  void connectTo(std::function<void(const SignalPayload&)> to) {
    std::lock_guard lock(mutex_);
    to_ = std::move(to);
  }

 private:
  std::mutex mutex_;
  std::function<void(const SignalPayload&)> to_;
};

// The viewer's end: a real peer link, the channels the host opens, every
// message and the decoded video.
class TestViewer {
 public:
  struct Seen {
    std::mutex mutex;
    std::vector<ControlMessage> messages;
    std::shared_ptr<DataChannel> ctl;
    std::shared_ptr<DataChannel> mv;
    std::shared_ptr<RemoteVideoTrack> track;
    std::vector<PeerConnectionState> states;
  };
  class Frames final : public VideoFrameSink {
   public:
    void pushFrame(std::shared_ptr<const I420Frame> frame) override {
      std::lock_guard lock(mutex);
      const QSize size(frame->width, frame->height);
      if (!sizes.contains(size)) sizes.push_back(size);
      last = std::move(frame);
      ++count;
    }
    // Every size a frame had so far, in order of first sight.
    QList<QSize> seenSizes() {
      std::lock_guard lock(mutex);
      return sizes;
    }
    std::shared_ptr<const I420Frame> latest() {
      std::lock_guard lock(mutex);
      return last;
    }
    int frames() {
      std::lock_guard lock(mutex);
      return count;
    }
    std::mutex mutex;
    std::shared_ptr<const I420Frame> last;
    int count = 0;
    QList<QSize> sizes;
  };

  explicit TestViewer(PeerLinkFactory& links) {
    link = links.make({}, false, signal);
    std::weak_ptr<Seen> weak = seen;
    link->setOnConnectionState([weak](PeerConnectionState s) {
      if (auto seen = weak.lock()) {
        std::lock_guard lock(seen->mutex);
        seen->states.push_back(s);
      }
    });
    link->setOnDataChannel([weak](std::shared_ptr<DataChannel> channel) {
      auto seen = weak.lock();
      if (!seen) return;
      channel->setOnMessage([weak](const QByteArray& data, bool) {
        auto seen = weak.lock();
        auto message = ControlMessage::decode(data);
        if (!seen || !message) return;
        std::lock_guard lock(seen->mutex);
        seen->messages.push_back(*message);
      });
      std::lock_guard lock(seen->mutex);
      (channel->label() == "ctl" ? seen->ctl : seen->mv) = channel;
    });
    link->setOnRemoteVideoTrack([weak, frames = frames](std::shared_ptr<RemoteVideoTrack> track) {
      track->setSink(frames);
      if (auto seen = weak.lock()) {
        std::lock_guard lock(seen->mutex);
        seen->track = track;
      }
    });
  }
  // Calls into the stack never happen under the lock: the stack's threads
  // take it to report, and some calls wait for those threads.
  ~TestViewer() {
    std::shared_ptr<RemoteVideoTrack> track;
    {
      std::lock_guard lock(seen->mutex);
      track = seen->track;
    }
    if (track) track->setSink(nullptr);
    if (link) link->close();
  }

  // Joins the host's session: each side's payloads reach the other.
  void pair(const std::shared_ptr<Relay>& hostSignal, const std::shared_ptr<HostSession>& session) {
    std::weak_ptr<PeerLink> weakLink = link;
    hostSignal->connectTo([weakLink](const SignalPayload& p) {
      if (auto l = weakLink.lock()) l->handle(p);
    });
    std::weak_ptr<HostSession> weakSession = session;
    signal->connectTo([weakSession](const SignalPayload& p) {
      if (auto s = weakSession.lock()) s->handleSignal(p);
    });
  }

  std::shared_ptr<DataChannel> channel(const char* label) {
    std::shared_ptr<DataChannel> c;
    {
      std::lock_guard lock(seen->mutex);
      c = QString(label) == "ctl" ? seen->ctl : seen->mv;
    }
    return c && c->isOpen() ? c : nullptr;
  }
  bool open() { return channel("ctl") && channel("mv"); }
  bool send(const char* label, const ControlMessage& m) {
    auto c = channel(label);
    return c && c->send(*m.encode());
  }
  std::vector<ControlMessage> messages() {
    std::lock_guard lock(seen->mutex);
    return seen->messages;
  }
  template <class T>
  std::vector<T> all() {
    std::vector<T> out;
    for (const auto& m : messages())
      if (auto* v = m.as<T>()) out.push_back(*v);
    return out;
  }
  // The next message of a kind after `skip` earlier ones.
  template <class T>
  std::optional<T> next(size_t skip, int ms = 10000) {
    std::optional<T> found;
    waitUntil(
        [&] {
          auto list = all<T>();
          if (list.size() > skip) found = list[skip];
          return found.has_value();
        },
        ms);
    return found;
  }
  // A decoded frame of this size whose pixel at (x, y) has about luma `y`.
  std::shared_ptr<const I420Frame> frameShowing(QSize size, QPoint at, int luma, int ms = 10000) {
    std::shared_ptr<const I420Frame> hit;
    waitUntil(
        [&] {
          auto f = frames->latest();
          if (f && f->width == size.width() && f->height == size.height() &&
              std::abs(f->dataY()[size_t(at.y()) * f->strideY + at.x()] - luma) <= 12)
            hit = f;
          return hit != nullptr;
        },
        ms);
    return hit;
  }

  std::shared_ptr<Relay> signal = std::make_shared<Relay>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Frames> frames = std::make_shared<Frames>();
  std::shared_ptr<PeerLink> link;
};

// Luma of the colours painted here (studio range, as the encoders carry it).
constexpr int kRedY = 82;
constexpr int kGreenY = 145;
constexpr int kBlackY = 16;

// The platform's capture, with the permission taken away and given back by
// the test: taking it stops every stream as the platform would.
class GatedCapture final : public CaptureBackend {
 public:
  explicit GatedCapture(std::shared_ptr<CaptureBackend> inner) : inner_(std::move(inner)) {}

  std::vector<DisplayId> shareableDisplays() override {
    if (!access_) throw CaptureFailure("not permitted", true);
    return inner_->shareableDisplays();
  }
  std::unique_ptr<CaptureStream> start(const StreamConfig& config, StreamCallbacks callbacks) override {
    if (!access_) throw CaptureFailure("not permitted", true);
    auto stream = std::make_unique<Stream>(callbacks.stopped);
    stream->inner = inner_->start(config, std::move(callbacks));
    std::lock_guard lock(mutex_);
    streams_.push_back(stream->alive);
    return stream;
  }
  bool hasAccess() override { return access_; }

  void deny() {
    access_ = false;
    std::lock_guard lock(mutex_);
    for (auto& weak : streams_)
      if (auto alive = weak.lock()) alive->deny();
  }
  void allow() { access_ = true; }

 private:
  // Lives on the capture queue's thread, where the stream's reports belong.
  struct Alive : QObject {
    std::function<void()> stopNow;
    void deny() {
      QMetaObject::invokeMethod(this, [this] {
        if (stopNow) stopNow();
      });
    }
  };
  struct Stream final : CaptureStream {
    explicit Stream(std::function<void(const StreamStop&)> stopped) : stopped(std::move(stopped)) {
      alive->stopNow = [this] {
        if (!inner) return;
        inner->stop();
        inner.reset();
        this->stopped({StreamStop::Kind::permissionDenied, "not permitted"});
      };
    }
    ~Stream() override { alive->stopNow = nullptr; }
    bool update(const StreamConfig& c) override { return inner && inner->update(c); }
    void stop() override {
      if (inner) inner->stop();
      inner.reset();
    }
    std::function<void(const StreamStop&)> stopped;
    std::unique_ptr<CaptureStream> inner;
    std::shared_ptr<Alive> alive{new Alive, [](Alive* a) { a->deleteLater(); }};
  };

  std::shared_ptr<CaptureBackend> inner_;
  std::atomic<bool> access_{true};
  std::mutex mutex_;
  std::vector<std::weak_ptr<Alive>> streams_;
};

int threadCount() {
  return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}
// What each open descriptor refers to ("socket:[123]", a path, ...).
QStringList openFiles() {
  QStringList out;
  const QDir dir("/proc/self/fd");
  for (const QString& fd : dir.entryList(QDir::Files | QDir::System))
    out << fd + " " + QFile::symLinkTarget(dir.filePath(fd));
  return out;
}
int fdCount() {
  return int(openFiles().size());
}

// Defines a monitor over part of the screen; with `output`, in place of that
// output's own monitor. The screen's one output keeps showing all of it, so
// the pointer reaches every monitor.
unsigned long defineMonitor(test::XvfbScreen& screen, const char* name, QRect r, bool withOutput) {
  Display* dpy = screen.dpy();
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, screen.conn().root());
  if (!res || res->noutput < 1) return 0;
  RROutput output = res->outputs[0];
  XRRMonitorInfo info{};
  info.name = XInternAtom(dpy, name, False);
  info.primary = withOutput;
  info.x = r.x();
  info.y = r.y();
  info.width = r.width();
  info.height = r.height();
  info.mwidth = r.width() / 4;
  info.mheight = r.height() / 4;
  info.noutput = withOutput ? 1 : 0;
  info.outputs = withOutput ? &output : nullptr;
  XRRSetMonitor(dpy, screen.conn().root(), &info);
  XSync(dpy, False);
  XRRFreeScreenResources(res);
  return info.name;
}

// This sandbox has no session bus: the focus source is none, and asking for
// it ends nothing (libatspi would fail an assertion in libdbus).
TEST(HostSessionDesktop, WithoutASessionBusThereIsNoFocusSource) {
  EXPECT_EQ(atspi::AtspiFocusSource::create(), nullptr);
  EXPECT_EQ(atspi::AtspiFocusSource::create(), nullptr);
}

class HostSessionLink : public ::testing::Test {
 protected:
  static constexpr QRect kMain{0, 0, 1920, 1080};
  static constexpr QRect kSide{1920, 0, 1280, 720};

  void SetUp() override {
    ASSERT_TRUE(screen.ok());
    mainId = defineMonitor(screen, "QMTestMain", kMain, true);
    sideId = defineMonitor(screen, "QMTestSide", kSide, false);
    desktop = x11::X11HostDesktop::open();
    ASSERT_TRUE(desktop);
    ASSERT_EQ(desktop->displays()->onlineDisplays().size(), 2u);
    ASSERT_EQ(desktop->displays()->mainDisplay(), mainId);
    sideBounds = desktop->displays()->find(sideId)->bounds;
    ASSERT_EQ(sideBounds, kSide);
    paint = std::make_unique<Painter>(screen.dpy());
    paint->fill(QRect(sideBounds.x() + 100, sideBounds.y() + 100, 300, 200), 0xff0000);
    paint->fill(QRect(600, 400, 300, 200), 0x00ff00);
    paint->pointerTo(5, 1075);
  }
  void TearDown() override {
    end();
    paint.reset();
  }

  HostSessionEnv env() { return desktop->sessionEnv(*links); }

  // A session on `display` with a viewer joined to it; waits for both channels.
  void connect(DisplayId display, HostSessionEnv e) {
    viewer = std::make_unique<TestViewer>(*links);
    hostSignal = std::make_shared<Relay>();
    session = HostSession::create(HostSessionSetup{{}, false, hostSignal, display}, e);
    viewer->pair(hostSignal, session);
    std::optional<std::optional<HostSessionPort::StartFailure>> outcome;
    session->start([&](const std::optional<HostSessionPort::StartFailure>& f) { outcome = f; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); })) << "the start did not finish";
    ASSERT_EQ(*outcome, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return viewer->open(); })) << "the channels did not open";
  }
  void connect(DisplayId display) { connect(display, env()); }
  // Closes the session, lets both ends go, and waits until the session is gone.
  void end() {
    if (session) {
      bool closed = false;
      session->close([&] { closed = true; });
      EXPECT_TRUE(waitUntil([&] { return closed; })) << "the teardown did not finish";
    }
    session.reset();
    viewer.reset();
    EXPECT_TRUE(waitUntil([] { return HostSession::liveCount() == 0; }));
    EXPECT_TRUE(HostSession::drain(std::chrono::milliseconds(5000))) << "a session's thread outlives its test";
  }

  test::XvfbScreen screen;
  std::unique_ptr<PeerLinkFactory> links = makeWebRtcLinkFactory(true);
  std::unique_ptr<x11::X11HostDesktop> desktop;
  DisplayId mainId = kNoDisplay;
  DisplayId sideId = kNoDisplay;
  QRect sideBounds;
  std::unique_ptr<Painter> paint;
  std::shared_ptr<Relay> hostSignal;
  std::shared_ptr<HostSession> session;
  std::unique_ptr<TestViewer> viewer;
};

TEST_F(HostSessionLink, StreamsTheChosenMonitorTakesInputThereAndSwitchesMonitorsOnRequest) {
  PeerProcess peer({"input", QString::number(sideBounds.x()), QString::number(sideBounds.y()),
                    QString::number(sideBounds.width()), QString::number(sideBounds.height())});
  ASSERT_TRUE(peerLine(peer, "ready"));
  // The peer's window covers the side monitor; keep the red block above it.
  paint.reset();
  paint = std::make_unique<Painter>(screen.dpy());
  paint->fill(QRect(sideBounds.x() + 600, sideBounds.y() + 400, 300, 200), 0xff0000);
  paint->fill(QRect(600, 400, 300, 200), 0x00ff00);

  connect(sideId);
  auto list = viewer->next<ControlMessage::Displays>(0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->current, sideId);
  EXPECT_EQ(list->displays.size(), 2);
  // No window manager and no shell here: nothing to switch or overview.
  EXPECT_EQ(list->desktopActions, std::optional(QList<DesktopAction>{}));
  EXPECT_TRUE(viewer->frameShowing(sideBounds.size(), QPoint(750, 500), kRedY)) << "no red block on the side";

  // A move on "mv" and a click on "ctl" reach the program on the side monitor.
  peer.skipAll();
  ASSERT_TRUE(viewer->send("mv", ControlMessage::Input{InputEvent::MoveTo{0.25, 0.5}}));
  const QByteArray move =
      "move " + QByteArray::number(sideBounds.x() + 320) + " " + QByteArray::number(sideBounds.y() + 360);
  EXPECT_EQ(peerLine(peer, move), move);
  ASSERT_TRUE(
      viewer->send("ctl", ControlMessage::Input{InputEvent::Button{MouseButton::left, true, 0.25, 0.5}}));
  ASSERT_TRUE(
      viewer->send("ctl", ControlMessage::Input{InputEvent::Button{MouseButton::left, false, 0.25, 0.5}}));
  const QByteArray press = "press left " + move.mid(5);
  EXPECT_EQ(peerLine(peer, "press"), press);
  // The pointer's place comes back on "mv".
  EXPECT_TRUE(waitUntil([&] {
    for (auto& c : viewer->all<ControlMessage::Cursor>())
      if (std::abs(c.x - 0.25) < 0.01 && std::abs(c.y - 0.5) < 0.01) return true;
    return false;
  }));

  // "selectDisplay" moves capture and input to the main monitor.
  const size_t lists = viewer->all<ControlMessage::Displays>().size();
  ASSERT_TRUE(viewer->send("ctl", ControlMessage::SelectDisplay{mainId}));
  list = viewer->next<ControlMessage::Displays>(lists);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->current, mainId);
  EXPECT_TRUE(viewer->frameShowing(kMain.size(), QPoint(750, 500), kGreenY)) << "no green block on main";
  EXPECT_EQ(session->inputDisplay(), mainId);
}

// The high-resolution desktop needs mirroring, which X11 does not have: a
// viewer's request must fail before anything is made, or the picture moves
// onto an empty monitor for seconds. The screen is made smaller than the
// server's largest, as a real server's is, so that a monitor would fit.
TEST_F(HostSessionLink, AHighResolutionRequestLeavesThePictureOnTheRealScreenAndMakesNoMonitor) {
  Display* dpy = screen.dpy();
  XRRDeleteMonitor(dpy, screen.conn().root(), Atom(sideId));
  ASSERT_TRUE(screen.setOutputMode(kMain.width(), kMain.height()));
  ASSERT_TRUE(screen.setScreenSize(kMain.width(), kMain.height()));
  ASSERT_TRUE(waitUntil([&] { return desktop->displays()->onlineDisplays().size() == 1; }));
  log::TestSink logs;

  connect(mainId);
  ASSERT_TRUE(viewer->next<ControlMessage::Displays>(0));
  ASSERT_TRUE(viewer->frameShowing(kMain.size(), QPoint(750, 500), kGreenY));
  ASSERT_TRUE(viewer->send("ctl", ControlMessage::Retina{1512, 982}));
  ASSERT_TRUE(waitUntil(
      [&] {
        return logs.count(log::Category::Host, "retina mirroring refused, sharing the display as it is");
      },
      15000));
  // The display list that answers it still shares the real screen.
  const auto list = viewer->next<ControlMessage::Displays>(1);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->current, mainId);
  EXPECT_EQ(list->displays.size(), 1);

  for (const QString& line : logs.lines(log::Category::Host)) EXPECT_FALSE(line.contains("virtual display"));
  EXPECT_EQ(desktop->displays()->ownMonitorCount(), 0);
  EXPECT_EQ(screen.screenSize(), kMain.size());
  EXPECT_EQ(session->inputDisplay(), mainId);
  paint->fill(QRect(100, 100, 200, 200), 0xff0000);
  EXPECT_TRUE(viewer->frameShowing(kMain.size(), QPoint(200, 200), kRedY));
  EXPECT_EQ(viewer->frames->seenSizes(), QList<QSize>{kMain.size()});
}

TEST_F(HostSessionLink, ClipboardCrossesBothWaysAndTextTooLargeForTheChannelKeepsItOpen) {
  connect(mainId);
  // Viewer to host: another program on the desktop pastes it.
  const QString text = QStringLiteral("from the viewer ✓");
  ASSERT_TRUE(viewer->send("ctl", ControlMessage::Clipboard{text}));
  std::optional<QByteArray> got;
  ASSERT_TRUE(waitUntil([&] {
    PeerProcess get({"clip-get"});
    got = peerLine(get, "clip");
    return got && *got == "clip " + text.toUtf8().toBase64();
  }));

  // Host to viewer: another program copies.
  const QString copied = QStringLiteral("copied on the host");
  PeerProcess copier({"clip-set", QString::fromLatin1(copied.toUtf8().toBase64())});
  ASSERT_TRUE(peerLine(copier, "owned"));
  auto clip = viewer->next<ControlMessage::Clipboard>(0);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, copied);

  // Text at the limit makes a message larger than the channel: not sent, and
  // the channel stays open for what follows.
  QTemporaryDir dir;
  QFile big(dir.filePath("big.txt"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  big.write(QByteArray(kMaxClipboardBytes, 'x'));
  big.close();
  PeerProcess bigCopier({"clip-file", big.fileName()});
  ASSERT_TRUE(peerLine(bigCopier, "owned"));
  QTest::qWait(1500);  // three polls
  EXPECT_EQ(viewer->all<ControlMessage::Clipboard>().size(), 1u);
  ASSERT_TRUE(viewer->channel("ctl")) << "the channel closed";
  const QString after = QStringLiteral("small again");
  PeerProcess smallCopier({"clip-set", QString::fromLatin1(after.toUtf8().toBase64())});
  ASSERT_TRUE(peerLine(smallCopier, "owned"));
  clip = viewer->next<ControlMessage::Clipboard>(1);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->text, after);
}

TEST_F(HostSessionLink, BlockedCaptureIsReportedAndRecapturedWhenPermittedAgain) {
  auto gated = std::make_shared<GatedCapture>(desktop->capture());
  HostSessionEnv e = env();
  e.capture = gated;
  connect(mainId, e);
  ASSERT_TRUE(viewer->next<ControlMessage::Displays>(0));
  ASSERT_TRUE(viewer->frameShowing(kMain.size(), QPoint(750, 500), kGreenY));

  gated->deny();
  ASSERT_TRUE(waitUntil([&] { return !viewer->all<ControlMessage::CaptureBlocked>().empty(); }));
  EXPECT_TRUE(session->isCaptureBlocked());
  gated->allow();
  ASSERT_TRUE(waitUntil([&] { return !viewer->all<ControlMessage::CaptureResumed>().empty(); }, 8000));
  EXPECT_FALSE(session->isCaptureBlocked());
  // The display list of the resumed capture follows "captureResumed".
  ASSERT_TRUE(waitUntil([&] { return viewer->all<ControlMessage::Displays>().size() >= 2; }));
  const auto messages = viewer->messages();
  std::vector<size_t> lists;
  size_t resumed = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].as<ControlMessage::Displays>()) lists.push_back(i);
    if (messages[i].as<ControlMessage::CaptureResumed>()) resumed = i;
  }
  EXPECT_GT(lists[1], resumed);
  // Frames flow again: a change on the screen arrives.
  paint->fill(QRect(100, 100, 200, 200), 0xff0000);
  EXPECT_TRUE(viewer->frameShowing(kMain.size(), QPoint(200, 200), kRedY));
}

TEST_F(HostSessionLink, TeardownWhileFramesFlowLeavesNoThreadOrConnectionAndTheNextSessionStarts) {
  // A screen that changes all the time.
  Window busy = paint->fill(QRect(1000, 100, 400, 300), 0x202020);
  int shade = 0;
  QTimer animate;
  QObject::connect(&animate, &QTimer::timeout, [&] {
    shade = (shade + 8) % 200;
    paint->recolor(busy, (unsigned long)(shade << 16 | shade << 8 | shade));
  });
  animate.start(16);

  // A first session brings up what lives as long as the process (the WebRTC
  // threads); what remains after it is the baseline. The accessibility
  // library's connection, also one for the process, comes with the first
  // focus poll, which a short session may not reach: it is made here.
  atspi::AtspiFocusSource::create();
  connect(mainId);
  ASSERT_TRUE(waitUntil([&] { return viewer->frames->frames() > 5; }));
  end();
  QTest::qWait(500);
  const int threads = threadCount();
  const QStringList files = openFiles();
  const int fds = int(files.size());

  connect(sideId);
  ASSERT_TRUE(waitUntil([&] { return viewer->frames->frames() > 5; }));
  ASSERT_TRUE(viewer->send("ctl", ControlMessage::SelectDisplay{mainId}));
  ASSERT_TRUE(viewer->next<ControlMessage::Displays>(1));
  EXPECT_GT(threadCount(), threads);
  end();  // while frames flow
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threads && fdCount() <= fds; }, 5000))
      << "threads " << threadCount() << " of " << threads << "; descriptors now "
      << openFiles().join(", ").toStdString() << "; before " << files.join(", ").toStdString();
  EXPECT_EQ(desktop->displays()->ownMonitorCount(), 0);

  connect(sideId);
  EXPECT_TRUE(viewer->frameShowing(sideBounds.size(), QPoint(250, 200), kRedY));
}

}  // namespace
}  // namespace qm
