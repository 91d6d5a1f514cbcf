#pragma once

#include "core/IceServerConfig.h"
#include "core/PeerLink.h"
#include "core/SignalPayload.h"
#include "core/SignalSender.h"
#include "host/DisplayPort.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qm {

// The host's side of one session as the host service drives it: made by a
// HostSessionFactory when the session's ICE servers arrive, started once,
// closed once, never reused. The service holds it only through this
// interface, so that tests (and the service itself) can run with a fake.
// The real one is HostSession.
//
// Threads: every call comes from the main thread, and every callback and
// completion must be delivered on the main thread, later or from inside the
// call that started it (the service copes with both). The service holds
// itself weakly in everything it installs.
class HostSessionPort {
 public:
  // Why start() failed.
  struct StartFailure {
    enum class Kind {
      CaptureClosed,     // the capturer was closed by a teardown meanwhile: not an error
      PermissionDenied,  // screen capture is not permitted: the session waits for it
      Other,             // anything else: the session ends
    };
    Kind kind = Kind::Other;
    QString description;  // for the log line
  };
  using StartDone = std::function<void(const std::optional<StartFailure>& failure)>;

  virtual ~HostSessionPort() = default;

  // Sets up capture and the peer connection and sends the offer; `done` runs
  // once, with no failure on success.
  virtual void start(StartDone done) = 0;
  // Cancels the session's timers, releases held input, closes the peer
  // connection, stops capture and removes the high-resolution desktop; `done`
  // runs once when all of that has finished. Called once, possibly while
  // start() still runs.
  virtual void close(std::function<void()> done) = 0;
  // One checked payload from the viewer for the peer link (PeerLink::handle).
  virtual void handleSignal(const SignalPayload& payload) = 0;
  // Capture failed for want of permission: wait for it (blocked state).
  virtual void captureWasBlocked() = 0;

  // Reports to the service; set right after creation.
  std::function<void(PeerConnectionState state)> onState;
  std::function<void(bool blocked)> onCaptureBlocked;
  std::function<void()> onCaptureFailed;
};

// What a session is made with.
struct HostSessionSetup {
  QList<IceServerConfig> iceServers;
  bool relayOnly = false;
  // The session's "signal" sender; the session's link holds it weakly.
  std::shared_ptr<SignalSender> signal;
  // The display to share.
  DisplayId displayID = kNoDisplay;
};

// Makes the host session of one accepted request; null when it cannot. The
// service shares the session with the session's own background work, which
// may outlive the service's reference for a moment.
using HostSessionFactory = std::function<std::shared_ptr<HostSessionPort>(const HostSessionSetup& setup)>;

}  // namespace qm
