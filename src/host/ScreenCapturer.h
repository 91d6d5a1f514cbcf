#pragma once

#include "core/Clock.h"
#include "core/VideoFrame.h"
#include "core/WorkQueue.h"
#include "host/CaptureBackend.h"
#include "host/DisplayPort.h"
#include "host/SerialGate.h"
#include "host/VirtualDisplayManager.h"

#include <QFuture>
#include <QSize>
#include <QSizeF>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

// Captures one display into the video source of a session: picks the capture
// size (at most 4096 pixels wide, never larger than the viewer's viewport),
// repeats the last picture while the screen is still and once as soon as the
// screen has gone still after a picture taken (so a lost last packet of its
// frame shows), offers a picture the source let go again once the source's
// limit takes one (just after a repeat) or once the screen has gone still,
// switches displays without a gap, and restarts a stream that stopped by
// itself (three tries), falling back to another display when its own went
// away.
//
// Threads: frames, the idle repeat and all stream handling run on the capture
// queue (application id + ".capture"). start(), currentDisplay(),
// applyViewport() and close() are operations of the capturer's gate: they run
// one at a time in the order they were asked for, and return futures. The
// three callbacks are called on the capture queue; owners hop to their own
// thread. Create with create(); callbacks and timers hold the capturer weakly.
class ScreenCapturer : public std::enable_shared_from_this<ScreenCapturer> {
 public:
  // Failures of a start, besides those of the platform (CaptureFailure).
  struct CaptureError : std::exception {
    enum class Kind { displayNotFound, closed };
    explicit CaptureError(Kind kind) : kind(kind) {}
    const char* what() const noexcept override { return kind == Kind::closed ? "closed" : "displayNotFound"; }
    Kind kind;
  };

  static constexpr int kMaxWidth = 4096;
  static constexpr Duration kLookupFor = std::chrono::seconds(3);
  static constexpr Duration kLookupEvery = std::chrono::milliseconds(300);
  static constexpr Duration kIdleEvery = std::chrono::milliseconds(200);
  static constexpr Duration kRestartAfter = std::chrono::seconds(1);
  static constexpr Duration kRestartEvery = std::chrono::seconds(2);
  static constexpr int kRestartAttempts = 3;
  static constexpr int kMaxFrameRate = 60;
  // Pictures that come within this of each other are a screen that keeps
  // changing (ten pictures a second or more, with capture's jitter); a longer
  // gap is a pause.
  static constexpr Duration kChangingWithin = std::chrono::milliseconds(120);

  // `queue` defaults to a new queue of its own, named application id +
  // ".capture". `registry` answers which displays are ours (for the fallback
  // display of a restart).
  static std::shared_ptr<ScreenCapturer> create(std::shared_ptr<VideoFrameSink> sink,
                                                std::shared_ptr<CaptureBackend> backend,
                                                std::shared_ptr<DisplayPort> displays,
                                                std::shared_ptr<WorkQueue> queue = nullptr,
                                                DisplayRegistry& registry = DisplayRegistry::process());
  ~ScreenCapturer();
  ScreenCapturer(const ScreenCapturer&) = delete;
  ScreenCapturer& operator=(const ScreenCapturer&) = delete;

  // Set before the first start; called on the capture queue.
  // After a successful automatic restart, with the display now captured.
  std::function<void(DisplayId)> onRestart;
  // The platform stopped the stream because capture is not permitted.
  std::function<void()> onBlocked;
  // The third automatic restart failed.
  std::function<void()> onFailed;

  // The gate the capturer's operations run on; an owner may run its own
  // capture-related operations on it (never waiting for it from inside it).
  SerialGate& gate() { return gate_; }

  // Captures `display` from now on. Fails with CaptureError (closed,
  // displayNotFound after looking for the display for 3 seconds) or
  // CaptureFailure; a failed start leaves the previous stream running.
  QFuture<void> start(DisplayId display);
  // The display captured while a stream exists.
  QFuture<std::optional<DisplayId>> currentDisplay();
  // The viewer's viewport in pixels, or none; a side <= 0 means no cap. Takes
  // effect at the next start or applyViewport(). Any thread.
  void setViewportCap(std::optional<QSizeF> cap);
  // Applies the current cap to the running stream.
  QFuture<void> applyViewport();
  // The most pictures a second, from now on (the session's frame rate, at
  // most kMaxFrameRate): the running stream takes it at once, later ones
  // start with it. Any thread.
  QFuture<void> setFrameRate(int framesPerSecond);
  // Pushes the last picture again at once, with a fresh time: a consumer
  // that has just started (the encoder of a link that has just connected)
  // gets a picture without waiting for the screen to change. Any thread.
  void repeatLastFrame();
  // Stops capturing for good. Any thread, any number of times; a start that
  // waits for its display gives up at its next look, and every later start
  // fails with CaptureError closed.
  QFuture<void> close();

  // True when the error means that capture is not permitted.
  bool isPermissionError(std::exception_ptr error) const;
  // True when the error is CaptureError closed: the capturer was closed, which
  // is no failure of its own.
  static bool isClosedError(const std::exception_ptr& error);
  // The displays that can be captured now. Throws CaptureFailure. Any thread.
  std::vector<DisplayId> shareableDisplays() const;

  // The capture size for a display of w by h pixels and the viewer's cap:
  // scaled down to at most 4096 wide and into the cap (never up), both sides
  // rounded down to even, at least 2.
  static QSize outputSize(double w, double h, std::optional<QSizeF> cap);
  // An error as a log line shows it.
  static QString describe(std::exception_ptr error);

 private:
  struct Stream {
    std::unique_ptr<CaptureStream> stream;
    uint64_t id = 0;
  };
  using Finish = std::function<void(std::exception_ptr)>;

  ScreenCapturer(std::shared_ptr<VideoFrameSink> sink, std::shared_ptr<CaptureBackend> backend,
                 std::shared_ptr<DisplayPort> displays, std::shared_ptr<WorkQueue> queue,
                 DisplayRegistry& registry);

  // Runs `fn` on the capture queue as a gate operation finished by `done`;
  // fails with closed when the capturer is gone by then.
  template <class T, class F>
  QFuture<T> onGate(F fn);

  // Capture queue only, below.
  void beginStart(DisplayId display, Finish finish);
  void lookUp(DisplayId display, Duration deadline, Finish finish);
  void startStream(DisplayId display, Finish finish);
  StreamConfig makeConfiguration(DisplayId display) const;
  void onFrame(uint64_t streamId, std::shared_ptr<I420Frame> frame);
  void onStopped(uint64_t streamId, const StreamStop& stop);
  void idleTick();
  void repeatLater(bool followUpOnceTaken, Duration after);
  Duration twoFrameIntervals() const;
  Duration stillAfter() const;
  Duration offerAgainAfter(Duration now) const;
  bool pushRepeat(Duration now);
  void stopStream();
  void shutdown();
  void restart(DisplayId display, int attempt, uint64_t generation);
  void restartFinished(std::exception_ptr error, DisplayId display, DisplayId target, int attempt,
                       uint64_t generation);
  bool closeRequested() const;

  std::shared_ptr<VideoFrameSink> sink_;
  std::shared_ptr<CaptureBackend> backend_;
  std::shared_ptr<DisplayPort> displays_;
  std::shared_ptr<WorkQueue> queue_;
  DisplayRegistry& registry_;
  SerialGate gate_;

  mutable std::mutex closeMutex_;
  bool closeRequested_ = false;
  mutable std::mutex capMutex_;
  std::optional<QSizeF> viewportCap_;
  int frameRate_ = kMaxFrameRate;

  // Capture queue only.
  std::optional<Stream> stream_;
  uint64_t liveStream_ = 0;  // id of the stream whose frames are taken; 0: none
  uint64_t nextStreamId_ = 0;
  std::optional<DisplayId> displayID_;
  bool closed_ = false;
  // Counts the owner's starts and the shutdown. An automatic restart gives up
  // when it changed since the stream stopped, so it never takes capture back
  // to a display the owner has moved away from.
  uint64_t generation_ = 0;
  std::shared_ptr<const I420Frame> lastFrame_;
  Duration lastFrameAt_{0};
  // The last two gaps between pictures while the screen keeps changing
  // (zero: none since the last pause).
  Duration gaps_[2]{};
  bool lastTakenWasRepeat_ = false;  // the last frame the sink took
  Timer idleTimer_;
  Timer repeatTimer_;  // the last picture again: let go by the sink, or its follow-up
  Timer lookupTimer_;
  Timer restartTimer_;
};

}  // namespace qm
