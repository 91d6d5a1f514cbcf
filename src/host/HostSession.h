#pragma once

#include "core/Clock.h"
#include "core/ControlMessage.h"
#include "core/PeerLink.h"
#include "core/Sleeper.h"
#include "core/WorkQueue.h"
#include "host/CaptureBackend.h"
#include "host/ClipboardTracker.h"
#include "host/DesktopActionPort.h"
#include "host/DisplayPort.h"
#include "host/HiDpiDesktop.h"
#include "host/HostSessionPort.h"
#include "host/InputInjector.h"
#include "host/ScreenCapturer.h"
#include "host/SerialGate.h"
#include "host/TextFocusWatcher.h"
#include "host/VirtualDisplayManager.h"
#include "host/WindowLayout.h"

#include <QPointF>
#include <QSizeF>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

class ForwardingFrameSink;

// What every host session of the process uses: the platform's ports, shared
// by all sessions, and the peer-link factory. The application owns them; they
// outlive every session. Null clock, scheduler, sleeper and registry mean the
// real ones.
struct HostSessionEnv {
  PeerLinkFactory* links = nullptr;
  std::shared_ptr<DisplayPort> displays;
  std::shared_ptr<CaptureBackend> capture;
  InputSink* input = nullptr;
  // One clipboard for the process: on X11 copied text lives only as long as
  // its owner, so every session shares the one that owns it.
  ClipboardPort* clipboard = nullptr;
  WindowPort* windows = nullptr;
  // Null: the host offers the viewer no desktop actions.
  DesktopActionPort* desktopActions = nullptr;
  // Makes the focus watcher's source on the watcher's thread; may yield null
  // (no focus reports then).
  TextFocusWatcher::SourceFactory focusSource;
  // Tried when no peer connection can be made with the session's ICE servers.
  QList<IceServerConfig> fallbackIceServers = defaultFallbackIceServers();
  // The main thread's time and timers.
  Clock* clock = nullptr;
  Scheduler* scheduler = nullptr;
  // The pauses of display operations (off the main thread).
  Sleeper* sleeper = nullptr;
  // Makes each session's capture queue; a queue of its own per session when unset.
  std::function<std::shared_ptr<WorkQueue>()> captureQueue;
  DisplayRegistry* registry = nullptr;

  // The public STUN server of the fallback: a built-in address, replaced by
  // QUILLOMERE_FALLBACK_STUN when that is set (empty: no fallback server).
  static QList<IceServerConfig> defaultFallbackIceServers();
};

// The host's side of one remote-control session with one viewer: streams the
// shared display as video, takes the viewer's input, display choice, viewport
// and high-resolution requests from the data channels, passes the clipboard
// both ways, and reports the pointer, the focused text field and blocked
// capture to the viewer. Made on the main thread with create(); started once,
// closed once, never reused.
//
// Threads. Session state lives on the main thread, where every timer fires
// and every callback to the owner is delivered. Data-channel messages are
// checked and decoded on the WebRTC thread and handled on the main thread;
// capture events come from the capture queue. Display operations (the first
// capture, display selection, the high-resolution desktop, the recapture
// after a block, following a restarted capture, the final removal of the
// high-resolution desktop) run one at a time on the session's display gate;
// those that start a capture take the capturer's own gate inside it, never
// the reverse. Every callback and background step holds the session weakly
// or keeps it alive until it ends; the last reference is always let go on
// the main thread.
class HostSession final : public HostSessionPort, public std::enable_shared_from_this<HostSession> {
 public:
  // start() could add no video.
  struct SessionError : std::exception {
    enum class Kind { transceiver };
    Kind kind = Kind::transceiver;
    const char* what() const noexcept override { return "transceiver"; }
  };

  static constexpr qint64 kMaxBitrate = 25'000'000;
  static constexpr qint64 kRelayMaxBitrate = 6'000'000;
  static constexpr qint64 kMinBitrate = 1'000'000;
  static constexpr qint64 kStartBitrate = 8'000'000;
  static constexpr int kStartFrameRate = 60;
  // Frame rates the link's bitrate estimate chooses from, best first, and
  // the floor below them; each needs this much per frame per second.
  static constexpr int kFrameRates[] = {60, 30, 20, 15};
  static constexpr int kFrameRateFloor = 10;
  static constexpr double kKbpsPerFrame = 50;
  static constexpr int kVotesToRaise = 3;
  static constexpr Duration kFrameRateFirst = std::chrono::seconds(6);
  static constexpr Duration kFrameRateEvery = std::chrono::seconds(2);
  static constexpr Duration kResumeEvery = std::chrono::seconds(3);
  static constexpr Duration kCursorEvery = std::chrono::milliseconds(33);
  static constexpr Duration kClipboardEvery = std::chrono::milliseconds(500);
  static constexpr Duration kViewportEvery = std::chrono::seconds(1);
  static constexpr Duration kRetinaQuiet = std::chrono::seconds(1);
  // Pause after the mirroring ends, before capture moves.
  static constexpr Duration kUnmirrorSettle = std::chrono::milliseconds(700);
  static constexpr int kMinViewportWidth = 320, kMinViewportHeight = 240, kMaxViewportSide = 8192;
  static constexpr int kMinRetinaWidth = 800, kMinRetinaHeight = 500, kMaxRetinaSide = 2048;
  // The most input that waits for the viewer's text to reach the clipboard:
  // more than a person types in a few seconds.
  static constexpr size_t kMaxHeldInput = 1024;

  static std::shared_ptr<HostSession> create(const HostSessionSetup& setup, const HostSessionEnv& env);
  ~HostSession() override;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // --- HostSessionPort
  // Adds the video, sends the offer and captures the display given at
  // creation (or the main display when that cannot be captured).
  void start(StartDone done) override;
  // Main thread: timers and held input first; then, off the main thread, the
  // link, capture and the high-resolution desktop.
  void close(std::function<void()> done) override;
  void handleSignal(const SignalPayload& payload) override;
  // Capture is blocked for want of permission: tells the owner and the
  // viewer and tries again every 3 seconds.
  void captureWasBlocked() override;

  // --- state, for the owner and tests (main thread)
  bool isClosed() const { return closed_; }
  bool isCaptureBlocked() const { return captureBlocked_; }
  int frameRate() const { return frameRate_; }
  qint64 maxBitrate() const { return maxBitrate_; }
  DisplayId inputDisplay() const { return injector_.displayID(); }
  // The physical display shared; while the high-resolution desktop is up,
  // the one that mirrors it.
  DisplayId sharedDisplay() const { return sharedDisplay_.load(); }
  std::optional<DisplayId> hiDpiDisplay() const { return hiDpi_.displayID(); }
  PeerLink& link() { return *link_; }
  // Display or clipboard operations are queued or running.
  bool backgroundWorkPending() const;
  // Sessions not yet destroyed in this process.
  static int liveCount();
  // At the end of the process: runs events until every session is gone and
  // every focus poll has ended, for at most `limit`; whether they did. What
  // still runs then uses the desktop's ports and the links, which must not be
  // freed under it: leave the process without freeing them.
  static bool drain(std::chrono::milliseconds limit);

  // The pure rules, public for tests.
  static QSizeF clampViewport(qint64 width, qint64 height);
  // None means off.
  static std::optional<QSizeF> clampRetina(qint64 width, qint64 height);
  static int frameRateFor(double kbps);

 private:
  HostSession(const HostSessionSetup& setup, const HostSessionEnv& env);
  void installHandlers();

  // Threads.
  // Runs `fn(session)` on the main thread later, when the session still exists.
  void postMain(std::function<void(HostSession&)> fn);
  // From a display operation: runs `fn` on the main thread and waits for it.
  void onMainAndWait(const std::function<void()>& fn);
  // Queues `fn(session)` on the display gate. The operation holds the session
  // only while it runs, so its last reference never goes with the gate's
  // bookkeeping.
  QFuture<void> onDisplayGate(std::function<void(HostSession&)> fn);

  // --- set-up, media and teardown
  void share(DisplayId display);                           // display gate
  DisplayId capture(DisplayId display);                    // display gate; throws
  void moveInput(DisplayId display);                       // main
  void sendDisplays();                                     // any thread
  void captureMoved(DisplayId display);                    // display gate
  void captureRestarted(DisplayId display);                // capture queue
  void connectionStateChanged(PeerConnectionState state);  // main
  void stopTimers();                                       // main
  std::optional<StartFailure> startFailure(std::exception_ptr error) const;
  // The sending rule: JSON in one binary message on "ctl" while it is open
  // and the message fits the channel.
  void sendControl(const ControlMessage& message);
  void sendOn(DataChannel& channel, const ControlMessage& message);

  // --- control channel and timers
  void channelStateChanged(DataChannel::State state);  // WebRTC thread
  void receive(const QByteArray& data);                // WebRTC thread
  void handle(const ControlMessage& message);          // main
  void controlChannelOpened();
  void applyViewportRule(const ControlMessage::Viewport& viewport);
  void applyPendingViewport();
  void applyRetinaRule(const ControlMessage::Retina& retina);
  void applyRetinaRequest(std::optional<QSizeF> request);
  void applyInput(const InputEvent& event);
  void onClipboardGate(std::function<void(HostSession&)> fn);
  void writeClipboard(const QString& text);
  void clipboardWritten();
  void readClipboardForViewer();
  void pollClipboard();
  void startCursorTimer();
  void sendCursor();
  void startClipboardTimer();
  void sendClipboard(const QString& text);
  void startFocusWatcher();
  void sendTextFocus(const TextFocusWatcher::Focus& focus);

  // --- blocked capture and frame rate
  void pollResume();
  DisplayId recaptureCurrentDisplay();  // display gate; throws
  void captureResumed(bool ok, qint64 generation);
  void startFrameRateTimer();
  void frameRateTick();
  void adaptFrameRate(double kbps, bool missing);

  // --- display selection and high-resolution desktop (display gate)
  void select(DisplayId display);
  void setRetina(std::optional<QSizeF> request);
  void startHiDpiDesktop(QSizeF points);
  void stopHiDpiDesktop();
  std::optional<DisplayId> switchCapture(DisplayId display);
  bool closedOnMain();

  // Fixed parts, in the order they are made.
  Clock& clock_;
  Scheduler& scheduler_;
  Sleeper& sleeper_;
  DisplayRegistry& registry_;
  std::shared_ptr<DisplayPort> displays_;
  std::shared_ptr<CaptureBackend> captureBackend_;
  std::shared_ptr<PeerLink> link_;
  std::shared_ptr<ForwardingFrameSink> videoSource_;
  std::shared_ptr<ScreenCapturer> capturer_;
  InputInjector injector_;
  ClipboardTracker clipboard_;
  WindowLayout windowLayout_;
  HiDpiDesktop hiDpi_;
  SerialGate displayGate_;
  // Reads and writes of the clipboard (clipboard_), which wait for other
  // programs.
  SerialGate clipboardGate_;
  std::shared_ptr<DataChannel> control_;
  std::shared_ptr<DataChannel> motion_;
  InputSink& input_;
  DesktopActionPort* desktopActions_;
  TextFocusWatcher::SourceFactory focusSource_;

  // Main thread.
  Timer cursorTimer_;
  Timer clipboardTimer_;
  Timer frameRateTimer_;
  Timer resumeTimer_;
  Timer viewportTimer_;
  Timer retinaDebounce_;
  std::unique_ptr<TextFocusWatcher> focusWatcher_;
  std::optional<QPointF> lastCursor_;
  std::optional<Duration> lastViewportChange_;  // none: never
  std::optional<QSizeF> pendingViewport_;
  bool controlOpened_ = false;
  bool captureBlocked_ = false;
  bool resuming_ = false;
  qint64 blockGeneration_ = 0;
  bool closed_ = false;
  const qint64 maxBitrate_;
  int frameRate_ = kStartFrameRate;
  int raiseVotes_ = 0;
  std::optional<QString> retinaName_;
  bool clipboardReading_ = false;
  bool clipboardReadAgain_ = false;
  bool clipboardPolling_ = false;
  // Writes of the viewer's text not yet done, and the input that came after
  // them, which waits for them: up to kMaxHeldInput events, after which input
  // goes on, in order, without waiting for these writes.
  int clipboardWrites_ = 0;
  std::vector<InputEvent> heldInput_;
  bool inputWentOn_ = false;
  // The viewer's text for the write that waits on the clipboard gate, which
  // takes it as it starts; newer text replaces it meanwhile (that write
  // would be written over at once).
  std::mutex waitingClipboardMutex_;
  std::optional<QString> waitingClipboard_;
  int replacedClipboards_ = 0;  // how many, since the last write started

  // Display gate.
  std::atomic<DisplayId> sharedDisplay_;
  std::optional<QSizeF> retinaRequest_;
};

// The production factory: real sessions over `env`, which must outlive it.
// Makes the process return large freed blocks to the system
// (returnLargeBlocksToTheSystem).
HostSessionFactory makeHostSessionFactory(HostSessionEnv env);

}  // namespace qm
