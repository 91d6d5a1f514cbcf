#include "host/ScreenCapturer.h"

#include "core/AppConfig.h"
#include "core/Log.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {
// An automatic restart found that the owner moved capture since the stream
// stopped; ends the chain silently.
struct Superseded : std::exception {};

template <class E>
bool holds(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::exception_ptr closedError() {
  return std::make_exception_ptr(ScreenCapturer::CaptureError(ScreenCapturer::CaptureError::Kind::closed));
}
}  // namespace

std::shared_ptr<ScreenCapturer> ScreenCapturer::create(std::shared_ptr<VideoFrameSink> sink,
                                                       std::shared_ptr<CaptureBackend> backend,
                                                       std::shared_ptr<DisplayPort> displays,
                                                       std::shared_ptr<WorkQueue> queue,
                                                       DisplayRegistry& registry) {
  if (!queue) queue = WorkQueue::create(applicationId() + ".capture");
  return std::shared_ptr<ScreenCapturer>(new ScreenCapturer(std::move(sink), std::move(backend),
                                                            std::move(displays), std::move(queue), registry));
}

ScreenCapturer::ScreenCapturer(std::shared_ptr<VideoFrameSink> sink, std::shared_ptr<CaptureBackend> backend,
                               std::shared_ptr<DisplayPort> displays, std::shared_ptr<WorkQueue> queue,
                               DisplayRegistry& registry)
    : sink_(std::move(sink)),
      backend_(std::move(backend)),
      displays_(std::move(displays)),
      queue_(std::move(queue)),
      registry_(registry),
      gate_(QStringLiteral("capture gate")) {}

ScreenCapturer::~ScreenCapturer() {
  // Timers and the stream belong to the capture queue's thread.
  queue_->sync([this] {
    lookupTimer_.reset();
    restartTimer_.reset();
    stopStream();
  });
}

template <class T, class F>
QFuture<T> ScreenCapturer::onGate(F fn) {
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  return gate_.runAsync<T>([weak, fn = std::move(fn)](SerialGate::Completion<T> done) mutable {
    auto self = weak.lock();
    if (!self) return done.fail(closedError());
    auto queue = self->queue_;
    self.reset();  // the gate's thread must not end up owning the capturer
    queue->post([weak, fn = std::move(fn), done]() mutable {
      if (auto self = weak.lock())
        fn(*self, done);
      else
        done.fail(closedError());
    });
  });
}

QFuture<void> ScreenCapturer::start(DisplayId display) {
  return onGate<void>([display](ScreenCapturer& self, SerialGate::Completion<void> done) {
    ++self.generation_;
    self.beginStart(display, [done](std::exception_ptr error) {
      if (error)
        done.fail(error);
      else
        done.resolve();
    });
  });
}

QFuture<std::optional<DisplayId>> ScreenCapturer::currentDisplay() {
  return onGate<std::optional<DisplayId>>(
      [](ScreenCapturer& self, SerialGate::Completion<std::optional<DisplayId>> done) {
        done.resolve(self.stream_ ? self.displayID_ : std::nullopt);
      });
}

void ScreenCapturer::setViewportCap(std::optional<QSizeF> cap) {
  std::lock_guard lock(capMutex_);
  viewportCap_ = cap;
}

QFuture<void> ScreenCapturer::applyViewport() {
  return onGate<void>([](ScreenCapturer& self, SerialGate::Completion<void> done) {
    if (!self.stream_ || !self.displayID_) return done.resolve();
    const StreamConfig config = self.makeConfiguration(*self.displayID_);
    self.stream_->stream->update(config);  // a failed update keeps the old size
    log::host(QStringLiteral("capture resized to %1x%2 for the viewer").arg(config.width).arg(config.height));
    done.resolve();
  });
}

QFuture<void> ScreenCapturer::setFrameRate(int framesPerSecond) {
  {
    std::lock_guard lock(capMutex_);
    frameRate_ = std::clamp(framesPerSecond, 1, kMaxFrameRate);
  }
  return onGate<void>([](ScreenCapturer& self, SerialGate::Completion<void> done) {
    if (self.stream_ && self.displayID_)
      self.stream_->stream->update(self.makeConfiguration(*self.displayID_));
    done.resolve();
  });
}

QFuture<void> ScreenCapturer::close() {
  {
    std::lock_guard lock(closeMutex_);
    closeRequested_ = true;
  }
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  return gate_.runAsync<void>([weak](SerialGate::Completion<void> done) {
    auto self = weak.lock();
    if (!self) return done.resolve();
    auto queue = self->queue_;
    self.reset();
    queue->post([weak, done] {
      if (auto self = weak.lock()) self->shutdown();
      done.resolve();
    });
  });
}

bool ScreenCapturer::closeRequested() const {
  std::lock_guard lock(closeMutex_);
  return closeRequested_;
}

bool ScreenCapturer::isPermissionError(std::exception_ptr error) const {
  if (!backend_->hasAccess()) return true;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const CaptureFailure& f) {
    return f.permissionDenied;
  } catch (...) {
  }
  return false;
}

bool ScreenCapturer::isClosedError(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const CaptureError& e) {
    return e.kind == CaptureError::Kind::closed;
  } catch (...) {
  }
  return false;
}

std::vector<DisplayId> ScreenCapturer::shareableDisplays() const {
  return backend_->shareableDisplays();
}

QSize ScreenCapturer::outputSize(double w, double h, std::optional<QSizeF> cap) {
  double s = w > kMaxWidth ? kMaxWidth / w : 1.0;
  if (cap && cap->width() > 0 && cap->height() > 0) s = std::min({s, cap->width() / w, cap->height() / h});
  auto side = [&](double v) { return std::max(2, 2 * int(std::floor(s * v / 2))); };
  return QSize(side(w), side(h));
}

QString ScreenCapturer::describe(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown error");
}

// ---- capture queue ----

void ScreenCapturer::beginStart(DisplayId display, Finish finish) {
  if (closed_) return finish(closedError());
  lookUp(display, queue_->clock().monotonic() + kLookupFor, std::move(finish));
}

void ScreenCapturer::lookUp(DisplayId display, Duration deadline, Finish finish) {
  lookupTimer_.reset();
  if (closeRequested()) return finish(closedError());
  std::vector<DisplayId> listed;
  try {
    listed = backend_->shareableDisplays();
  } catch (...) {
    return finish(std::current_exception());
  }
  if (std::find(listed.begin(), listed.end(), display) != listed.end())
    return startStream(display, std::move(finish));
  if (queue_->clock().monotonic() + kLookupEvery <= deadline) {
    std::weak_ptr<ScreenCapturer> weak = weak_from_this();
    lookupTimer_ = queue_->scheduler().after(kLookupEvery, [weak, display, deadline, finish]() mutable {
      if (auto self = weak.lock()) self->lookUp(display, deadline, std::move(finish));
    });
    return;
  }
  log::host(QStringLiteral("display %1 is not listed for capture").arg(display));
  finish(std::make_exception_ptr(CaptureError(CaptureError::Kind::displayNotFound)));
}

StreamConfig ScreenCapturer::makeConfiguration(DisplayId display) const {
  QSize pixels(0, 0);  // a display that is gone
  if (auto info = displays_->find(display)) pixels = info->pixelSize();
  std::optional<QSizeF> cap;
  int frameRate = kMaxFrameRate;
  {
    std::lock_guard lock(capMutex_);
    cap = viewportCap_;
    frameRate = frameRate_;
  }
  const QSize size = outputSize(pixels.width(), pixels.height(), cap);
  StreamConfig config;
  config.display = display;
  config.width = size.width();
  config.height = size.height();
  config.maxFrameRate = frameRate;
  config.showCursor = true;
  return config;
}

void ScreenCapturer::startStream(DisplayId display, Finish finish) {
  const StreamConfig config = makeConfiguration(display);
  const uint64_t id = ++nextStreamId_;
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  StreamCallbacks callbacks;
  callbacks.frame = [weak, id](std::shared_ptr<I420Frame> frame) {
    if (auto self = weak.lock()) self->onFrame(id, std::move(frame));
  };
  callbacks.stopped = [weak, id](const StreamStop& stop) {
    if (auto self = weak.lock()) self->onStopped(id, stop);
  };
  std::unique_ptr<CaptureStream> started;
  try {
    started = backend_->start(config, std::move(callbacks));
  } catch (...) {
    return finish(std::current_exception());  // the previous stream keeps running
  }
  // Swap: from here on only the new stream's frames count.
  std::optional<Stream> old = std::move(stream_);
  stream_ = Stream{std::move(started), id};
  displayID_ = display;
  liveStream_ = id;
  lastFrame_.reset();
  lastTakenWasRepeat_ = false;
  repeatTimer_.reset();
  if (old) old->stream->stop();

  idleTimer_.reset();
  idleTimer_ = queue_->scheduler().every(kIdleEvery, kIdleEvery, [weak] {
    if (auto self = weak.lock()) self->idleTick();
  });
  log::host(QStringLiteral("capture started on display %1 at %2x%3")
                .arg(display)
                .arg(config.width)
                .arg(config.height));
  finish(nullptr);
}

void ScreenCapturer::onFrame(uint64_t streamId, std::shared_ptr<I420Frame> frame) {
  if (streamId != liveStream_ || !frame) return;
  const Duration now = queue_->clock().monotonic();
  frame->timestampUs = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  if (lastFrame_ && now - lastFrameAt_ <= kChangingWithin) {
    gaps_[1] = gaps_[0];
    gaps_[0] = now - lastFrameAt_;
  } else {
    gaps_[0] = gaps_[1] = Duration::zero();
  }
  lastFrame_ = frame;
  repeatTimer_.reset();  // a newer picture replaces one let go, and its follow-up
  const bool taken = sink_->offerFrame(std::move(frame));
  lastFrameAt_ = queue_->clock().monotonic();
  if (taken) {
    lastTakenWasRepeat_ = false;
    repeatLater(false, stillAfter());
  } else {
    repeatLater(true, offerAgainAfter(lastFrameAt_));
  }
}

Duration ScreenCapturer::twoFrameIntervals() const {
  int frameRate = kMaxFrameRate;
  {
    std::lock_guard lock(capMutex_);
    frameRate = frameRate_;
  }
  return std::min<Duration>(Duration(std::chrono::seconds(2)) / frameRate, kIdleEvery);
}

// How long nothing new must come for the screen to count as still: two of
// its own intervals while it keeps changing (the longer of its last two, so
// that a picture read a little late does not pass for a pause), two frame
// intervals at least, the idle repeat's period at most.
Duration ScreenCapturer::stillAfter() const {
  const Duration own = 2 * std::max(gaps_[0], gaps_[1]);
  return std::min(std::max(twoFrameIntervals(), own), kIdleEvery);
}

// Two reasons to offer the last picture again soon, on top of the idle
// repeat, both only once the screen has gone still:
// - The encoder's frame-rate limit (the stack's adapter in the source) keeps
//   a cadence of its own and lets go a frame that comes before its next slot;
//   after a pause it puts that slot half an interval after the frame that
//   ended the pause. An idle repeat ends such a pause, so a change read just
//   after a repeat was let go, and on a still screen nothing brought it until
//   the idle repeat 200 to 400 ms later: a key press seen that much late. So
//   a picture the sink let go is offered again, with a fresh time, once the
//   limit takes it (offerAgainAfter), and again while it is not taken, up to
//   the idle repeat.
// - The video's loss repair (NACK) asks for a lost packet again once a later
//   packet shows the gap in the sequence numbers; nothing else tells the
//   viewer that the last packets of a frame are missing. On a still screen the
//   packet after a change's frame was the idle repeat's, 200 to 400 ms later,
//   so a change whose last packet (or only one) the line lost was seen that
//   much late, where a round trip would do. So a picture taken is followed by
//   one repeat once the screen has gone still: the few bytes of an unchanged
//   picture show such a gap, and the loss is repaired a round trip after.
// While the screen keeps changing (a video, scrolling, typing), its next
// picture does both: it takes the place of one let go, and its packets show a
// gap. A repeat before it would be a picture more to encode and send (half as
// many again at 24 fps), take the limit's slot from the real one and double
// the encoder's idea of the frame rate, halving the bits of every picture. So
// repeats wait for the screen to go still (stillAfter): a change on a still
// screen, such as a key press, is followed two frame intervals later, a video
// once it stops.
// `followUpOnceTaken`: the picture was let go so far, and once the sink takes
// it, it gets its follow-up repeat as one taken at once does.
void ScreenCapturer::repeatLater(bool followUpOnceTaken, Duration after) {
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  repeatTimer_ = queue_->scheduler().after(after, [weak, followUpOnceTaken] {
    auto self = weak.lock();
    if (!self || !self->lastFrame_) return;
    const Duration now = self->queue_->clock().monotonic();
    if (now - self->lastFrameAt_ > kIdleEvery) return;  // the idle repeat's turn
    if (!self->pushRepeat(now))
      self->repeatLater(followUpOnceTaken, self->twoFrameIntervals());
    else if (followUpOnceTaken)
      self->repeatLater(false, self->stillAfter());
  });
}

// When to offer again a picture the sink let go at `now`. Most often it was
// let go because one of our repeats (the idle one, or a change's follow-up)
// ended a pause of the limit and so put its next slot half an interval after
// that repeat: the picture of a key press read just then waited two
// intervals (67 ms at 30 fps) where the slot came a few milliseconds later.
// So when the last frame taken was a repeat, the picture is offered again
// from the time the sink says its limit takes the next frame (one interval
// after that repeat at most), rounded up to the timers' milliseconds. While
// the screen keeps changing, the next picture comes within about an interval
// and takes the place of the one let go; offering that one at the slot would
// take the slot from the next picture, and so on, each picture waiting for
// a slot. Once the screen has gone still then, as for any sink that cannot
// say.
Duration ScreenCapturer::offerAgainAfter(Duration now) const {
  const Duration still = stillAfter();
  if (!lastTakenWasRepeat_) return still;
  const std::optional<qint64> from = sink_->takesFromUs();
  if (!from) return still;
  const Duration wait = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::microseconds(*from) - now);
  return wait > Duration::zero() && wait < twoFrameIntervals() ? wait
                                                               : still;  // else let go for another reason
}

void ScreenCapturer::repeatLastFrame() {
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  queue_->post([weak] {
    if (auto self = weak.lock(); self && self->lastFrame_)
      self->pushRepeat(self->queue_->clock().monotonic());
  });
}

void ScreenCapturer::idleTick() {
  if (!lastFrame_) return;
  const Duration now = queue_->clock().monotonic();
  if (now - lastFrameAt_ <= kIdleEvery) return;
  pushRepeat(now);
}

bool ScreenCapturer::pushRepeat(Duration now) {
  // The same planes with a fresh time (the encoder may still hold the last
  // frame, whose time stays): capture never writes into a frame anything
  // still holds, so nothing is copied.
  const I420Frame& f = *lastFrame_;
  auto repeat = I420Frame::borrow(f.width, f.height, f.dataY(), f.strideY, f.dataU(), f.strideU, f.dataV(),
                                  f.strideV, lastFrame_);
  repeat->timestampUs = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  if (!sink_->offerFrame(std::move(repeat))) return false;
  lastTakenWasRepeat_ = true;
  return true;
}

void ScreenCapturer::onStopped(uint64_t streamId, const StreamStop& stop) {
  log::host("capture stopped: " + stop.description);
  if (stop.kind == StreamStop::Kind::permissionDenied) {
    if (onBlocked) onBlocked();
    return;
  }
  const uint64_t generation = generation_;
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  restartTimer_ = queue_->scheduler().after(kRestartAfter, [weak, streamId, generation] {
    auto self = weak.lock();
    if (!self || !self->stream_ || self->stream_->id != streamId || !self->displayID_) return;
    self->restart(*self->displayID_, 1, generation);
  });
}

void ScreenCapturer::restart(DisplayId display, int attempt, uint64_t generation) {
  restartTimer_.reset();
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  // The attempt, the check that nothing else moved capture meanwhile and the
  // start itself are one gate operation.
  onGate<void>([weak, display, attempt, generation](ScreenCapturer& self, SerialGate::Completion<void> done) {
    auto finishWith = [weak, done, display, attempt, generation](DisplayId target, std::exception_ptr error) {
      if (error)
        done.fail(error);
      else
        done.resolve();
      if (auto self = weak.lock()) self->restartFinished(error, display, target, attempt, generation);
    };
    if (self.closed_) return finishWith(display, closedError());
    if (self.generation_ != generation) return finishWith(display, std::make_exception_ptr(Superseded()));
    const DisplayId target = self.displays_->isOnline(display)
                                 ? display
                                 : VirtualDisplayManager::captureDisplayID(*self.displays_, self.registry_);
    self.beginStart(target, [finishWith, target](std::exception_ptr error) { finishWith(target, error); });
  });
}

void ScreenCapturer::restartFinished(std::exception_ptr error, DisplayId display, DisplayId target,
                                     int attempt, uint64_t generation) {
  if (!error) {
    if (onRestart) onRestart(target);
    return;
  }
  if (isClosedError(error) || holds<Superseded>(error)) return;
  log::host(QStringLiteral("capture restart %1 failed: %2").arg(attempt).arg(describe(error)));
  if (attempt >= kRestartAttempts) {
    if (onFailed) onFailed();
    return;
  }
  std::weak_ptr<ScreenCapturer> weak = weak_from_this();
  restartTimer_ = queue_->scheduler().after(kRestartEvery, [weak, display, attempt, generation] {
    if (auto self = weak.lock()) self->restart(display, attempt + 1, generation);
  });
}

void ScreenCapturer::stopStream() {
  idleTimer_.reset();
  repeatTimer_.reset();
  if (stream_) stream_->stream->stop();
  stream_.reset();
  liveStream_ = 0;
  lastFrame_.reset();
}

void ScreenCapturer::shutdown() {
  closed_ = true;
  ++generation_;
  restartTimer_.reset();
  stopStream();
}

}  // namespace qm
