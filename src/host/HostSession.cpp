// Set-up, media, the display list, capture and link events, and teardown.
#include "host/HostSession.h"

#include "core/Log.h"
#include "core/StageTrace.h"
#include "host/HostSessionDetail.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace qm {

// The video source the capturer feeds from its creation on; the link's
// screencast track behind it exists only once start() has added it.
class ForwardingFrameSink final : public VideoFrameSink {
 public:
  void setTarget(std::shared_ptr<VideoFrameSink> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  void pushFrame(std::shared_ptr<const I420Frame> frame) override { offerFrame(std::move(frame)); }
  bool offerFrame(std::shared_ptr<const I420Frame> frame) override {
    std::shared_ptr<VideoFrameSink> target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    return target && target->offerFrame(std::move(frame));
  }
  std::optional<qint64> takesFromUs() const override {
    std::lock_guard lock(mutex_);
    return target_ ? target_->takesFromUs() : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<VideoFrameSink> target_;
};

namespace session {

void runDetached(const char* name, std::function<void()> fn) {
  std::thread thread(std::move(fn));
  pthread_setname_np(thread.native_handle(), name);
  thread.detach();
}

}  // namespace session

QList<IceServerConfig> HostSessionEnv::defaultFallbackIceServers() {
  QString url = QStringLiteral("stun:stun.quillomere.org:3478");
  if (qEnvironmentVariableIsSet("QUILLOMERE_FALLBACK_STUN"))
    url = qEnvironmentVariable("QUILLOMERE_FALLBACK_STUN");
  if (url.isEmpty()) return {};
  return {IceServerConfig{{url}, std::nullopt, std::nullopt}};
}

namespace {

std::atomic<int> liveSessions{0};

std::shared_ptr<PeerLink> makeLink(const HostSessionSetup& setup, const HostSessionEnv& env) {
  if (auto link = env.links->make(setup.iceServers, setup.relayOnly, setup.signal)) return link;
  log::rtc(QStringLiteral("RTCPeerConnection could not be created"));
  // Whatever was asked, the fallback is not relay-only: it has no relay.
  return makePeerLinkOrStop(*env.links, env.fallbackIceServers, false, setup.signal);
}

}  // namespace

std::shared_ptr<HostSession> HostSession::create(const HostSessionSetup& setup, const HostSessionEnv& env) {
  // The last reference may go on any thread (a WebRTC callback, the capture
  // queue, a display operation); the session itself always goes on the main
  // thread, where its timers, watcher and injector belong.
  std::shared_ptr<HostSession> session(new HostSession(setup, env), [](HostSession* s) {
    if (onMainThread() || !postToMain([s] { delete s; })) delete s;
  });
  session->installHandlers();
  return session;
}

HostSession::HostSession(const HostSessionSetup& setup, const HostSessionEnv& env)
    : clock_(env.clock ? *env.clock : Clock::system()),
      scheduler_(env.scheduler ? *env.scheduler : Scheduler::system()),
      sleeper_(env.sleeper ? *env.sleeper : Sleeper::system()),
      registry_(env.registry ? *env.registry : DisplayRegistry::process()),
      displays_(env.displays),
      captureBackend_(env.capture),
      link_(makeLink(setup, env)),
      videoSource_(std::make_shared<ForwardingFrameSink>()),
      capturer_(ScreenCapturer::create(videoSource_, env.capture, env.displays,
                                       env.captureQueue ? env.captureQueue() : nullptr, registry_)),
      injector_(*env.input, *env.displays, setup.displayID, clock_),
      clipboard_(*env.clipboard),
      windowLayout_(*env.windows, sleeper_),
      hiDpi_(env.displays, windowLayout_, sleeper_, registry_),
      displayGate_(QStringLiteral("display gate")),
      clipboardGate_(QStringLiteral("clipboard")),
      input_(*env.input),
      desktopActions_(env.desktopActions),
      focusSource_(env.focusSource),
      maxBitrate_(setup.relayOnly ? kRelayMaxBitrate : kMaxBitrate),
      sharedDisplay_(setup.displayID) {
  // Both exist before the offer, so that it carries them.
  control_ = link_->createDataChannel(QStringLiteral("ctl"), DataChannelInit{true, std::nullopt});
  if (control_) motion_ = link_->createDataChannel(QStringLiteral("mv"), DataChannelInit{false, 0});
  if (!control_ || !motion_) qFatal("data channels could not be created");
  ++liveSessions;
}

HostSession::~HostSession() {
  --liveSessions;
}

int HostSession::liveCount() {
  return liveSessions.load();
}

bool HostSession::drain(std::chrono::milliseconds limit) {
  QElapsedTimer waited;
  waited.start();
  auto running = [] { return liveCount() > 0 || TextFocusWatcher::runningThreads() > 0; };
  while (running() && waited.elapsed() < limit.count())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return !running();
}

void HostSession::installHandlers() {
  std::weak_ptr<HostSession> weak = weak_from_this();
  // Only "ctl" opening starts anything; "mv" and the closing states do not.
  control_->setOnStateChange([weak](DataChannel::State state) {
    if (state != DataChannel::State::Open) return;
    postToMain([weak] {
      if (auto self = weak.lock()) self->controlChannelOpened();
    });
  });
  // Both channels alike: checked and decoded here, on the WebRTC thread.
  auto receive = [weak](const QByteArray& data, bool) {
    if (data.size() > kMaxControlMessageBytes) return;  // dropped unread
    std::optional<ControlMessage> message = ControlMessage::decode(data);
    if (!message) return;
    postToMain([weak, message = std::move(*message)] {
      if (auto self = weak.lock()) self->handle(message);
    });
  };
  control_->setOnMessage(receive);
  motion_->setOnMessage(receive);

  capturer_->onRestart = [weak](DisplayId display) {
    if (auto self = weak.lock()) self->captureRestarted(display);
  };
  capturer_->onBlocked = [weak] {
    postToMain([weak] {
      if (auto self = weak.lock()) self->captureWasBlocked();
    });
  };
  capturer_->onFailed = [weak] {
    postToMain([weak] {
      auto self = weak.lock();
      if (self && self->onCaptureFailed) self->onCaptureFailed();
    });
  };
  // The encoder is made and set up while the link still connects, with the
  // picture the viewer sees first, instead of after it connected.
  link_->setOnVideoSendReady([weak] {
    stageTrace::mark(stageTrace::kHostVideoSendReady);
    if (auto self = weak.lock()) self->capturer_->repeatLastFrame();
  });
  link_->setOnConnectionState([weak](PeerConnectionState state) {
    postToMain([weak, state] {
      if (auto self = weak.lock()) self->connectionStateChanged(state);
    });
  });
}

// ---- threads

void HostSession::postMain(std::function<void(HostSession&)> fn) {
  std::weak_ptr<HostSession> weak = weak_from_this();
  postToMain([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

void HostSession::onMainAndWait(const std::function<void()>& fn) {
  if (onMainThread()) return fn();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Without an application nothing runs on the main thread any more; a
  // dropped call breaks the promise and the wait ends.
  if (!postToMain([&fn, done] {
        fn();
        done->set_value();
      }))
    return;
  finished.wait();
}

QFuture<void> HostSession::onDisplayGate(std::function<void(HostSession&)> fn) {
  std::weak_ptr<HostSession> weak = weak_from_this();
  return displayGate_.run([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

bool HostSession::backgroundWorkPending() const {
  return displayGate_.busy() || capturer_->gate().busy() || clipboardGate_.busy();
}

// ---- start

void HostSession::start(StartDone done) {
  stageTrace::mark(stageTrace::kHostSessionStart);
  const DisplayId display = injector_.displayID();
  std::shared_ptr<VideoFrameSink> track = link_->addVideoTrack();
  if (!track) {
    // No offer and no capture.
    const StartFailure failure{StartFailure::Kind::Other, QString::fromUtf8(SessionError().what())};
    postToMain([done, failure] { done(failure); });
    return;
  }
  videoSource_->setTarget(track);
  link_->setVideoSendLimits(maxBitrate_, frameRate_);
  link_->setBitrateBounds(kMinBitrate, std::min(maxBitrate_, kStartBitrate), maxBitrate_);
  link_->makeOffer();  // not waited for: a failed capture still fails the start

  onDisplayGate([display, done](HostSession& s) {
    std::optional<StartFailure> failure;
    try {
      s.share(display);
      stageTrace::mark(stageTrace::kHostCaptureStarted);
    } catch (...) {
      failure = s.startFailure(std::current_exception());
    }
    postToMain([self = s.shared_from_this(), done, failure] { done(failure); });
  });
}

std::optional<HostSessionPort::StartFailure> HostSession::startFailure(std::exception_ptr error) const {
  if (ScreenCapturer::isClosedError(error))
    return StartFailure{StartFailure::Kind::CaptureClosed, QStringLiteral("closed")};
  const QString description = ScreenCapturer::describe(error);
  if (capturer_->isPermissionError(error))
    return StartFailure{StartFailure::Kind::PermissionDenied, description};
  return StartFailure{StartFailure::Kind::Other, description};
}

void HostSession::share(DisplayId display) {
  const DisplayId captured = capture(display);
  if (captured == display) return;
  sharedDisplay_ = captured;
  onMainAndWait([&] { moveInput(captured); });
}

DisplayId HostSession::capture(DisplayId display) {
  std::exception_ptr error;
  try {
    capturer_->start(display).waitForFinished();
    return display;
  } catch (...) {
    error = std::current_exception();
  }
  if (ScreenCapturer::isClosedError(error)) std::rethrow_exception(error);
  const DisplayId main = VirtualDisplayManager::captureDisplayID(*displays_, registry_);
  const std::optional<DisplayId> retina = hiDpi_.displayID();
  if (main == display || (retina && main == *retina) || capturer_->isPermissionError(error))
    std::rethrow_exception(error);
  log::host(QStringLiteral("display %1 could not be captured (%2), falling back to the main display %3")
                .arg(display)
                .arg(ScreenCapturer::describe(error))
                .arg(main));
  capturer_->start(main).waitForFinished();
  return main;
}

void HostSession::moveInput(DisplayId display) {
  if (display == injector_.displayID()) return;
  injector_.releaseAll();
  injector_.setDisplayID(display);
  if (focusWatcher_) focusWatcher_->setDisplay(display);
}

void HostSession::sendDisplays() {
  std::vector<DisplayId> ids;
  try {
    ids = capturer_->shareableDisplays();
  } catch (...) {
    return;
  }
  // Said with every list, so that a viewer never offers what the desktop
  // stopped doing (another window manager, a shell that went).
  const QList<DesktopAction> actions =
      desktopActions_ ? desktopActions_->available() : QList<DesktopAction>{};
  onMainAndWait([&] {
    const std::optional<DisplayId> retina = hiDpi_.displayID();
    QList<DisplayDescriptor> list;
    for (DisplayId id : ids) {
      DisplayDescriptor descriptor = VirtualDisplayManager::describe(*displays_, id, registry_);
      // The viewer sees the high-resolution desktop under the name of the
      // physical display it stands in for.
      if (retina && id == *retina && retinaName_) descriptor.name = *retinaName_;
      list.append(descriptor);
    }
    sendControl(ControlMessage::Displays{list, injector_.displayID(), actions});
  });
}

void HostSession::captureRestarted(DisplayId display) {
  onDisplayGate([display](HostSession& s) {
    try {
      s.captureMoved(display);
    } catch (...) {
    }
    s.sendDisplays();
  });
}

void HostSession::captureMoved(DisplayId display) {
  if (closedOnMain()) return;
  std::optional<DisplayId> now;
  try {
    now = capturer_->currentDisplay().result();
  } catch (...) {
    return;
  }
  if (!now || *now != display) return;  // an out-of-date report
  const std::optional<DisplayId> retina = hiDpi_.displayID();
  if (retina && *retina != display) {
    log::host(QStringLiteral("retina display %1 went away, capture is on %2").arg(*retina).arg(display));
    hiDpi_.remove();
  }
  if (!retina || *retina != display) sharedDisplay_ = display;
  onMainAndWait([&] { moveInput(display); });
}

void HostSession::connectionStateChanged(PeerConnectionState state) {
  // The picture handed to the encoder with the answer may have been dropped
  // meanwhile (it waits for a connected link only for a while); a still
  // screen would then wait for the next idle repeat before the viewer sees
  // anything.
  if (state == PeerConnectionState::Connected && !closed_) {
    stageTrace::mark(stageTrace::kHostFrameRepeated);
    capturer_->repeatLastFrame();
  }
  if (state == PeerConnectionState::Disconnected || state == PeerConnectionState::Failed ||
      state == PeerConnectionState::Closed)
    injector_.releaseAll();  // before the owner hears of it
  if (onState) onState(state);
}

void HostSession::handleSignal(const SignalPayload& payload) {
  link_->handle(payload);
}

// ---- teardown

void HostSession::close(std::function<void()> done) {
  stopTimers();
  // The teardown holds the session until `done` has run on the main thread.
  session::runDetached("session close", [self = shared_from_this(), done]() mutable {
    self->link_->stopStatsLog();
    self->link_->close();
    try {
      self->capturer_->close().waitForFinished();
    } catch (...) {
    }
    // Behind any display operation still running: puts the shared display
    // and the moved windows back.
    try {
      self->onDisplayGate([](HostSession& s) { s.hiDpi_.remove(); }).waitForFinished();
    } catch (...) {
    }
    postToMain([self = std::move(self), done] {
      if (done) done();
    });
  });
}

void HostSession::stopTimers() {
  closed_ = true;
  cursorTimer_.reset();
  clipboardTimer_.reset();
  frameRateTimer_.reset();
  retinaDebounce_.reset();
  resumeTimer_.reset();
  viewportTimer_.reset();
  if (focusWatcher_) focusWatcher_->stop();
  injector_.releaseAll();
}

// ---- sending

void HostSession::sendControl(const ControlMessage& message) {
  sendOn(*control_, message);
}

void HostSession::sendOn(DataChannel& channel, const ControlMessage& message) {
  if (!channel.isOpen()) return;
  const std::optional<QByteArray> bytes = message.encode();
  // A message larger than the channel takes would fail to send, and a failed
  // send may close the channel: it is not sent at all.
  if (!bytes || bytes->size() > DataChannel::kMaxMessageSize) return;
  channel.send(*bytes);
}

HostSessionFactory makeHostSessionFactory(HostSessionEnv env) {
  return [env = std::move(env)](const HostSessionSetup& setup) -> std::shared_ptr<HostSessionPort> {
    if (!env.links || !env.displays || !env.capture || !env.input || !env.clipboard || !env.windows)
      return nullptr;
    return HostSession::create(setup, env);
  };
}

}  // namespace qm
