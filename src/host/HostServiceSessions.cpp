// The host service's connection requests and its one session at a time: the
// checks, acceptance, the media start after earlier teardowns, the session's
// reports, "signal" and "bye", the teardown chain and the headless display.
#include "core/Base64.h"
#include "core/Log.h"
#include "core/SessionSignal.h"
#include "core/StageTrace.h"
#include "core/Statements.h"
#include "host/HostService.h"
#include "host/HostServiceDetail.h"
#include "host/VirtualDisplayManager.h"

#include <QPointer>

namespace qm {

namespace {

const char* const kUserActivityName = "Quillomere viewer connected";

}  // namespace

void HostService::handleConnect(const ServerMessage::Connect& m) {
  const Duration now = clock_.monotonic();
  forgetStale(seenSessions_, now);

  // Every refusal but the clock says "not-paired", and the signature is
  // checked before the clock, so that "clock" tells nothing to a sender that
  // cannot sign.
  const std::optional<PairedViewer> viewer = paired_.find(m.from);
  const bool trusted = viewer && viewer->publicKey == m.publicKey && base64::decode(m.publicKey) &&
                       !seenSessions_.contains(m.session) &&
                       verifyStatement(connectStatement(keys_.identity()->deviceID(), m.session, m.timestamp),
                                       m.signature, m.publicKey);
  if (!trusted) {
    log::host("refused a connect request");
    send(ClientMessage::Reject{m.session, QStringLiteral("not-paired")});
    return;
  }
  if (!host_detail::withinClockTolerance(m.timestamp, clock_.wallMs(),
                                         qint64(kClockToleranceSeconds * 1000))) {
    log::host("refused a connect request: clock off");
    send(ClientMessage::Reject{m.session, QStringLiteral("clock")});
    return;
  }

  seenSessions_.insert(m.session, now);
  endSession(true);  // one viewer at a time, also when it is the same one
  session_ = Session{m.session, *viewer, nullptr, client_->openSession(m.session)};
  publish(active_,
          std::optional<ActiveViewer>(ActiveViewer{m.session, viewer->id, viewer->name, wallNow(), false}),
          &HostService::activeChanged);
  send(ClientMessage::Accept{m.session});
  stageTrace::mark(stageTrace::kHostAcceptSent);

  QPointer<HostService> self(this);
  const QString id = m.session;
  connectCheck_ = scheduler_.after(kNeverConnectedLimit, [self, id] {
    if (self) self->checkSessionConnected(id);
  });
  powerPort_.declareUserActivity(kUserActivityName);
  displayOn_.acquire();

  // Only a time: a locked keyring is no reason to ask for its password on
  // the screen being shared.
  PairedViewer seen = *viewer;
  seen.lastConnectedAt = ReferenceDate::fromUnixMs(clock_.wallMs());
  paired_.upsertQuietly(seen);
  publishViewers();
}

void HostService::forgetStale(QHash<QString, Duration>& seen, Duration now) {
  for (auto it = seen.begin(); it != seen.end();)
    it = now - it.value() < kSeenWindow ? std::next(it) : seen.erase(it);
}

void HostService::checkSessionConnected(const QString& session) {
  if (!session_ || session_->id != session) return;
  if (active_ && active_->connected) return;
  log::host("session never connected, ending it");
  endSession(true);
}

void HostService::handleSessionIce(const ServerMessage::SessionIce& m) {
  if (!session_ || session_->id != m.session || session_->host) return;
  if (mediaPending_ == m.session) return;  // a repeat while the start waits
  mediaPending_ = m.session;
  stageTrace::mark(stageTrace::kHostSessionIce);

  // The media start waits for the last teardown there is now, which itself
  // waited for every earlier one.
  QPointer<HostService> self(this);
  const std::shared_ptr<Completion> previous = closing_;
  const QString id = m.session;
  const QList<IceServerConfig> servers = m.iceServers;
  post([self, previous, id, servers] {
    auto go = [self, id, servers] {
      if (!self || self->mediaPending_ != id) return;  // the session ended meanwhile
      self->mediaPending_.reset();
      self->startMedia(id, servers);
    };
    if (previous)
      previous->then(go);
    else
      go();
  });
}

void HostService::startMedia(const QString& session, const QList<IceServerConfig>& iceServers) {
  if (!session_ || session_->id != session || session_->host) return;
  stageTrace::mark(stageTrace::kHostMediaStart);

  DisplayId display = kNoDisplay;
  if (displays_) {
    DisplayPort& port = displays_->port();
    if (VirtualDisplayManager::allOnlineDisplaysAreVirtual(port)) {
      // No monitor: share the headless display, made on first need.
      const auto held = displays_->displays();
      if (!held.empty())
        display = held.front();
      else
        display = displays_->create(kHeadlessWidth, kHeadlessHeight, false, kHeadlessName)
                      .value_or(VirtualDisplayManager::captureDisplayID(port));
    } else {
      display = VirtualDisplayManager::captureDisplayID(port);
    }
    if (!displays_->displays().empty()) watchScreens();
  }

  std::shared_ptr<HostSessionPort> host;
  if (makeSession_)
    host = makeSession_(HostSessionSetup{iceServers, false, session_->signal.signal, display});
  if (!host) {
    log::host("could not start sharing: no session could be made");
    endSession(true);
    return;
  }

  QPointer<HostService> self(this);
  host->onState = [self, session](PeerConnectionState state) {
    if (self) self->sessionStateChanged(state, session);
  };
  host->onCaptureBlocked = [self, session](bool blocked) {
    if (self) self->sessionCaptureBlocked(blocked, session);
  };
  host->onCaptureFailed = [self, session] {
    if (self) self->captureFailed(session);
  };
  session_->host = std::move(host);

  post([self, session] {
    // A session that ended before this ran is only closed, never started.
    if (!self || !self->session_ || self->session_->id != session || !self->session_->host) return;
    self->session_->host->start([self, session](const std::optional<HostSessionPort::StartFailure>& failure) {
      if (self && failure) self->startFailed(*failure, session);
    });
  });
}

void HostService::startFailed(const HostSessionPort::StartFailure& failure, const QString& session) {
  if (failure.kind == HostSessionPort::StartFailure::Kind::CaptureClosed) return;  // closed by a teardown
  if (!session_ || session_->id != session) return;
  log::host("could not start sharing: " + failure.description);
  if (failure.kind == HostSessionPort::StartFailure::Kind::PermissionDenied) {
    // The session stays and waits for the permission.
    publish(captureBlocked_, true, &HostService::captureBlockedChanged);
    if (session_->host) session_->host->captureWasBlocked();
  } else {
    endSession(true);
  }
}

void HostService::sessionStateChanged(PeerConnectionState state, const QString& session) {
  if (!session_ || session_->id != session) return;
  switch (state) {
    case PeerConnectionState::Failed:
    case PeerConnectionState::Closed:
      endSession(true);
      break;
    case PeerConnectionState::Connected: {
      if (active_) {
        ActiveViewer connected = *active_;
        connected.connected = true;
        publish(active_, std::optional<ActiveViewer>(connected), &HostService::activeChanged);
      }
      const QString line = session_->viewer.name + " connected";
      publish(lastEvent_, std::optional<QString>(line), &HostService::lastEventChanged);
      notify(line, QStringLiteral("This computer is being controlled remotely."));
      break;
    }
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
    case PeerConnectionState::Disconnected:
      break;
  }
}

void HostService::sessionCaptureBlocked(bool blocked, const QString& session) {
  if (!session_ || session_->id != session) return;
  publish(captureBlocked_, blocked, &HostService::captureBlockedChanged);
}

void HostService::captureFailed(const QString& session) {
  if (!session_ || session_->id != session) return;
  log::host("capture could not be restarted, ending the session");
  endSession(true);
}

void HostService::handleSignal(const ServerMessage::Signal& m) {
  if (!session_ || session_->id != m.session) return;
  // The host always makes the offer: an offer from the viewer is never valid.
  if (m.payload.as<SignalPayload::Offer>()) return;
  if (!SessionSignal::verify(m.session, m.payload, m.signature, session_->viewer.publicKey)) return;
  // Before the media start there is no link to take it, and it is lost.
  if (session_->host) session_->host->handleSignal(m.payload);
}

void HostService::endSession(bool sendBye) {
  if (!session_) return;
  Session ended = std::move(*session_);
  session_.reset();
  publish(active_, std::optional<ActiveViewer>(), &HostService::activeChanged);
  publish(captureBlocked_, false, &HostService::captureBlockedChanged);
  displayOn_.release();
  if (mediaPending_ == ended.id) mediaPending_.reset();
  if (sendBye && ended.signal.sendBye) ended.signal.sendBye();
  if (!ended.host) return;

  // Teardowns run one at a time, in the order their sessions ended.
  ++closingCount_;
  auto teardown = std::make_shared<Completion>();
  teardown->session = std::move(ended.host);
  const std::shared_ptr<Completion> previous = closing_;
  closing_ = teardown;
  QPointer<HostService> self(this);
  post([self, previous, teardown] {
    auto run = [self, teardown] {
      if (self) self->runTeardown(teardown);
    };
    if (previous)
      previous->then(run);
    else
      run();
  });
}

void HostService::runTeardown(const std::shared_ptr<Completion>& teardown) {
  QPointer<HostService> self(this);
  // A close that takes this long is stuck on the desktop's objects. The next
  // session would share them with it (capture, displays, input), so it still
  // waits; this only says why nothing starts.
  teardown->watchdog = scheduler_.after(kTeardownLimit, [] {
    log::host("a session teardown did not finish in " +
              QString::number(std::chrono::duration_cast<std::chrono::seconds>(kTeardownLimit).count()) +
              " seconds, the next session waits for it");
  });
  const std::shared_ptr<HostSessionPort> host = teardown->session;
  host->close([self, teardown] {
    if (self) self->teardownClosed(teardown);
  });
}

void HostService::teardownClosed(const std::shared_ptr<Completion>& teardown) {
  // Released once control is back here, not inside its own completion.
  if (std::shared_ptr<HostSessionPort> host = std::move(teardown->session)) post([host] {});
  if (teardown->isDone()) return;
  teardown->watchdog.reset();
  --closingCount_;
  removeHeadlessDisplayIfUnused();
  teardown->finish();
}

void HostService::watchScreens() {
  if (screenWatch_ || !displays_) return;
  screenWatch_ = true;
  connect(&displays_->port(), &DisplayPort::displaysChanged, this, [this] { scheduleScreenCheck(); });
}

void HostService::scheduleScreenCheck() {
  QPointer<HostService> self(this);
  screenCheck_ = scheduler_.after(kScreenCheckDelay, [self] {
    if (self) self->removeHeadlessDisplayIfUnused();
  });
}

void HostService::removeHeadlessDisplayIfUnused() {
  if (session_ || closingCount_ != 0) return;
  if (!displays_ || displays_->displays().empty()) return;
  if (VirtualDisplayManager::allOnlineDisplaysAreVirtual(displays_->port())) return;
  log::host("a monitor is connected, removing the headless virtual display");
  displays_->removeAll();
}

}  // namespace qm
