// ViewerService: connecting to a host, the session's negotiation, its
// supervision and the automatic reconnections.
#include "core/ClientMessage.h"
#include "core/Log.h"
#include "core/MacKeyTable.h"
#include "core/SessionSignal.h"
#include "core/StageTrace.h"
#include "core/Statements.h"
#include "viewer/ViewerService.h"

#include <QPointer>

namespace qm {

// Drives one connection at a time through its phases. connect() publishes it as requesting and
// sends a signed request, sessionAccepted() builds the peer link, and linkStateChanged() turns the
// link's reports into connected, interrupted or lost. Late messages and timers are told apart by
// session id, chiefly in isLive(), which reads connection_ and leftSession_. A lost link goes to
// retryOrFail(), which either schedules another connect() or ends with a message. The ways out of
// a session here run teardownSession() first and only then set the final phase or clear
// connection_.
QString ViewerService::newSession() const {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Does nothing without a connection or when the phase is unchanged, so listeners get one signal
// per real change.
void ViewerService::setPhase(ConnectionPhase phase) {
  if (!connection_ || connection_->phase == phase) return;
  connection_->phase = std::move(phase);
  emit connectionChanged();
}

// During the pause before a reconnection, connection_ still holds the old session in the
// requesting phase; only the leftSession_ test makes that session count as dead. A true result
// also means connection_ may be dereferenced, which callers rely on.
bool ViewerService::isLive(const QString& session) const {
  return connection_ && connection_->session == session && session != leftSession_ &&
         !connection_->phase.is(ConnectionPhase::Kind::ended);
}

// The retries argument is the number of further attempts allowed after this one; retryOrFail()
// passes the reduced number back in here.
void ViewerService::connect(const PairedHost& host, int retries) {
  // Ends whatever went before, including a host still waiting for the server, so the state below
  // starts empty.
  disconnect();
  if (!signaling_.isReady()) {
    waitForServer(host, retries);
    return;
  }
  retriesLeft_ = retries;
  const QString session = newSession();
  const qint64 timestamp = clock_.wallMs();
  // Published before the request is sent, because sessionAccepted() ignores an answer whose
  // session is not yet in connection_.
  publish(connection_, std::optional<Connection>(Connection{session, host, ConnectionPhase::requesting()}),
          &ViewerService::connectionChanged);
  log::viewer("connect requested " + session);
  // The signature covers the same host, session and timestamp that travel in the message; changing
  // one without the other would break its verification.
  send(ClientMessage::Connect{
      host.id, session, timestamp,
      signStatement(*keys_.identity(), connectStatement(host.id, session, timestamp))});
  // This deadline spans both requesting and negotiating. Reaching connected clears it, and so does
  // a teardown.
  connectTimeout_ = scheduler_.after(kConnectDeadline, [this, session] { deadlineExpired(session); });
  stageTrace::mark(stageTrace::kConnectSent);
}

// Remembers the host while the server is out of reach. The empty session id marks a connection for
// which no request was sent, so disconnect() has no "bye" to send for it.
void ViewerService::waitForServer(const PairedHost& host, int retries) {
  resumeHost_ = host;
  retriesLeft_ = retries;
  publish(connection_, std::optional<Connection>(Connection{QString(), host, ConnectionPhase::requesting()}),
          &ViewerService::connectionChanged);
  if (signaling_.kind() == SignalingPort::State::Kind::Connecting) armServerWait(host);
}

// The conditions are tested again when the time is up: by then the user may have chosen another
// host, a real session may have begun (its id is not empty), or the server may be ready.
void ViewerService::armServerWait(const PairedHost& host) {
  serverWait_ = scheduler_.after(kServerWait, [this, id = host.id] {
    if (!resumeHost_ || resumeHost_->id != id) return;
    if (!connection_ || !connection_->session.isEmpty() ||
        !connection_->phase.is(ConnectionPhase::Kind::requesting))
      return;
    if (signaling_.isReady()) return;
    // The remembered host is dropped before the failure is shown, so the ended attempt no longer
    // counts as waiting.
    resumeHost_.reset();
    setPhase(ConnectionPhase::ended(tr("Not connected to Quillomere. Check your internet connection.")));
  });
}

// Leaves no connection at all, unlike the paths that keep connection_ in the ended phase so that
// its message can be shown. The waiting host is cleared even when there is no connection.
void ViewerService::disconnect() {
  resumeHost_.reset();
  serverWait_.reset();
  if (!connection_) return;
  if (!connection_->session.isEmpty()) send(ClientMessage::Bye{connection_->session});
  teardownSession();
  publish(connection_, std::optional<Connection>(), &ViewerService::connectionChanged);
}

// Keeps connection_ and ends it with a message, where disconnect() would remove it. A connection
// that has already ended is left alone and keeps its first message.
void ViewerService::leaveForgottenHost(const QString& hostID) {
  if (!connection_ || connection_->host.id != hostID || connection_->phase.is(ConnectionPhase::Kind::ended))
    return;
  log::viewer("host forgotten, leaving its connection");
  resumeHost_.reset();
  serverWait_.reset();
  reconnectWork_.reset();
  // A session left for a reconnection has had its "bye" already.
  const QString session = connection_->session;
  if (!session.isEmpty() && session != leftSession_) send(ClientMessage::Bye{session});
  teardownSession();
  setPhase(ConnectionPhase::ended(tr("The computer was forgotten.")));
}

// A second acceptance of the same session is ignored, since the first has moved the phase on to
// negotiating.
void ViewerService::sessionAccepted(const QString& session, const QList<IceServerConfig>& iceServers) {
  if (!isLive(session) || !connection_->phase.is(ConnectionPhase::Kind::requesting) || viewerSession_) return;
  stageTrace::mark(stageTrace::kViewerAccepted);
  setPhase(ConnectionPhase::negotiating());
  log::viewer("accepted, negotiating");
  // Opened before the link is made, because the link is given this signal object to work with.
  sessionSignal_ = client_->openSession(session).signal;
  std::shared_ptr<PeerLink> link = peerLinks_ ? peerLinks_->make(iceServers, false, sessionSignal_) : nullptr;
  if (!link) {
    log::rtc("RTCPeerConnection could not be created");
    // Ends at once even if retries are left: this is a local failure, not an unanswered or lost
    // connection.
    failSession(session, tr("Could not start the connection. Try again."));
    return;
  }
  std::shared_ptr<ViewerSession> created = ViewerSession::create(std::move(link), post_);
  // The callbacks are in place before the session is published, so listeners receive a session
  // that is already wired up.
  installSessionCallbacks(created, session);
  publish(viewerSession_, std::move(created), &ViewerService::viewerSessionChanged);
}

// The callbacks are stored in the session itself, so they hold it weakly; a shared pointer there
// would keep the session alive through its own members. The QPointer turns null if the service is
// destroyed first.
void ViewerService::installSessionCallbacks(const std::shared_ptr<ViewerSession>& session,
                                            const QString& sessionID) {
  // Every report acts only while its session is still the current one: a
  // report of an ended or earlier session must not reach the next.
  auto current = [self = QPointer<ViewerService>(this),
                  weak = std::weak_ptr<ViewerSession>(session)]() -> ViewerService* {
    auto s = weak.lock();
    if (!self || !s || self->viewerSession_ != s) return nullptr;
    return self.data();
  };
  session->onVideoTrack = [current](std::shared_ptr<RemoteVideoTrack> track) {
    if (auto* self = current()) {
      log::viewer("video track");
      stageTrace::mark(stageTrace::kViewerVideoTrack);
      self->publish(self->videoTrack_, std::move(track), &ViewerService::videoTrackChanged);
    }
  };
  // The list goes out before the current display, so a listener to the second signal can look the
  // id up in the new list.
  session->onDisplays = [current](const QList<DisplayDescriptor>& displays, quint32 display) {
    if (auto* self = current()) {
      self->publish(self->displays_, displays, &ViewerService::displaysChanged);
      self->publish(self->currentDisplay_, std::optional<quint32>(display),
                    &ViewerService::currentDisplayChanged);
    }
  };
  session->onDesktopActions = [current](const std::optional<QList<DesktopAction>>& actions) {
    if (auto* self = current())
      self->publish(self->hostDesktopActions_, actions, &ViewerService::desktopActionsChanged);
  };
  session->onCursor = [current](double x, double y) {
    if (auto* self = current()) emit self->cursorUpdate(x, y);
  };
  session->onClipboard = [current](const QString& text) {
    if (auto* self = current()) emit self->clipboardUpdate(text);
  };
  session->onCaptureBlocked = [current] {
    if (auto* self = current())
      self->publish(self->captureBlocked_, true, &ViewerService::captureBlockedChanged);
  };
  session->onCaptureResumed = [current] {
    if (auto* self = current())
      self->publish(self->captureBlocked_, false, &ViewerService::captureBlockedChanged);
  };
  session->onTextFocus = [current](const TextFocus& focus) {
    if (auto* self = current()) emit self->textFocusUpdate(focus);
  };
  // Passes the session id along because linkStateChanged() also checks isLive(), which is stricter
  // than being the current viewerSession_.
  session->onState = [current, sessionID](PeerConnectionState state) {
    if (auto* self = current()) self->linkStateChanged(state, sessionID);
  };
}

void ViewerService::handleSignal(const ServerMessage::Signal& m) {
  if (!isLive(m.session)) return;
  // The signed description carries the host's certificate fingerprint: this
  // check against the stored key is what makes the media path end at the
  // paired host.
  if (!SessionSignal::verify(m.session, m.payload, m.signature, connection_->host.publicKey)) return;
  // A signal that comes before the acceptance has created viewerSession_ is dropped here, not
  // queued.
  if (viewerSession_) viewerSession_->link().handle(m.payload);
}

// Final end with no retry. The ended phase comes last, when the track, displays and flags are
// already cleared, and from then on isLive() is false for this session.
void ViewerService::failSession(const QString& session, const QString& message) {
  if (!isLive(session)) return;
  send(ClientMessage::Bye{session});
  teardownSession();
  setPhase(ConnectionPhase::ended(message));
}

// Clears what belongs to the session but leaves connection_ and its phase to the caller, which
// decides between ended, requesting and no connection. Without a viewerSession_ it still resets
// the rest.
void ViewerService::teardownSession() {
  connectTimeout_.reset();
  interruptionWork_.reset();
  publish(linkInterrupted_, false, &ViewerService::linkInterruptedChanged);
  // The member is emptied before the session is closed, so a report made while closing fails the
  // current-session check in the callbacks.
  if (std::shared_ptr<ViewerSession> session = std::exchange(viewerSession_, nullptr)) {
    closeSession(*session);
    emit viewerSessionChanged();
  }
  sessionSignal_.reset();
  publish(videoTrack_, std::shared_ptr<RemoteVideoTrack>(), &ViewerService::videoTrackChanged);
  publish(displays_, QList<DisplayDescriptor>(), &ViewerService::displaysChanged);
  publish(currentDisplay_, std::optional<quint32>(), &ViewerService::currentDisplayChanged);
  publish(hostDesktopActions_, std::optional<QList<DesktopAction>>(), &ViewerService::desktopActionsChanged);
  publish(captureBlocked_, false, &ViewerService::captureBlockedChanged);
}

void ViewerService::closeSession(ViewerSession& session) {
  session.detach();
  session.link().close();
}

void ViewerService::linkStateChanged(PeerConnectionState state, const QString& session) {
  if (!isLive(session)) return;
  switch (state) {
    // Reached on the first connection and again when an interrupted link recovers. Both restore
    // the full retry allowance, so earlier losses do not count against a later one.
    case PeerConnectionState::Connected:
      setPhase(ConnectionPhase::connected());
      connectTimeout_.reset();
      interruptionWork_.reset();
      publish(linkInterrupted_, false, &ViewerService::linkInterruptedChanged);
      retriesLeft_ = kUserRetries;
      log::viewer("connected");
      break;
    case PeerConnectionState::Disconnected:
      // Before the first connection the connect deadline applies instead. A repeated report while
      // already interrupted must not start the limit anew.
      if (!connection_->phase.is(ConnectionPhase::Kind::connected) || linkInterrupted_) break;
      log::viewer("link interrupted");
      publish(linkInterrupted_, true, &ViewerService::linkInterruptedChanged);
      interruptionWork_ =
          scheduler_.after(kInterruptionLimit, [this, session] { interruptionExpired(session); });
      break;
    // A failed link is not given the interruption limit; it is retried or ended right away.
    case PeerConnectionState::Failed:
      retryOrFail(session, tr("The connection was lost."));
      break;
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
    case PeerConnectionState::Closed:
      break;
  }
}

// Recovery and teardown both clear linkInterrupted_, so a timer that outlives the interruption has
// no effect.
void ViewerService::interruptionExpired(const QString& session) {
  if (!connection_ || connection_->session != session || !linkInterrupted_) return;
  retryOrFail(session, tr("The connection was lost."));
}

// An ended phase passes this test but is stopped by isLive() in retryOrFail().
void ViewerService::deadlineExpired(const QString& session) {
  if (!connection_ || connection_->session != session ||
      connection_->phase.is(ConnectionPhase::Kind::connected))
    return;
  retryOrFail(session, tr("The computer did not answer."));
}

// With retriesLeft_ at 2, the first loss calls connect() with 1, the second with 0, and the third
// ends the connection: three attempts in all, unless one of them connects and restores the
// allowance.
void ViewerService::retryOrFail(const QString& session, const QString& message) {
  if (!isLive(session)) return;
  if (retriesLeft_ <= 0) {
    failSession(session, message);
    return;
  }
  const int left = retriesLeft_ - 1;
  log::viewer("link lost, reconnecting (" + QString::number(left) + " left)");
  send(ClientMessage::Bye{session});
  // This device has left the session: whatever still comes for it (a late
  // acceptance, a refusal, the host's "bye") no longer counts.
  leftSession_ = session;
  teardownSession();
  setPhase(ConnectionPhase::requesting());
  // The old session id stays in connection_ during the pause and serves as the token checked
  // below. The host is copied because connect() first clears connection_ through disconnect().
  reconnectWork_ = scheduler_.after(kReconnectPause, [this, session, host = connection_->host, left] {
    // Not after the user left or chose another host meanwhile.
    if (!connection_ || connection_->session != session ||
        !connection_->phase.is(ConnectionPhase::Kind::requesting)) {
      return;
    }
    connect(host, left);
  });
}

// The host's own ending is final: no "bye" goes back and no retry is made.
void ViewerService::hostSaidBye(const QString& session) {
  if (!isLive(session)) return;
  teardownSession();
  setPhase(ConnectionPhase::ended(tr("The computer ended the session.")));
}

// An interrupted link stays in the connected phase, so the flag has to be tested as well.
bool ViewerService::canSendInput() const {
  return connection_ && connection_->phase.is(ConnectionPhase::Kind::connected) && !linkInterrupted_;
}

// Control with the left arrow becomes control down, arrow down, arrow up, control up. The modifier
// encloses the key, and the connection is checked again before each event.
void ViewerService::sendShortcut(quint16 modifier, quint16 key) {
  const InputEvent::Key events[] = {{modifier, true}, {key, true}, {key, false}, {modifier, false}};
  for (const InputEvent::Key& event : events) {
    if (canSendInput() && viewerSession_) viewerSession_->send(InputEvent(event));
  }
}

// The three defaults stand in only while the host has reported nothing; an empty list that it did
// report stays empty.
QList<DesktopAction> ViewerService::desktopActions() const {
  return hostDesktopActions_.value_or(
      QList<DesktopAction>{DesktopAction::previous, DesktopAction::overview, DesktopAction::next});
}

void ViewerService::desktopAction(DesktopAction action) {
  if (!canSendInput() || !viewerSession_) return;
  // Once the host has reported its actions, one that is not in the list is dropped and does not
  // fall back to the shortcuts below.
  if (hostDesktopActions_) {
    // A host of this system: the action itself, never keys that its
    // programs would take for typing.
    if (hostDesktopActions_->contains(action)) viewerSession_->sendNow(ControlMessage::Desktop{action});
    return;
  }
  switch (action) {
    case DesktopAction::previous:
      return sendShortcut(mackey::kControl, mackey::kLeftArrow);
    case DesktopAction::overview:
      return sendShortcut(mackey::kControl, mackey::kUpArrow);
    case DesktopAction::next:
      return sendShortcut(mackey::kControl, mackey::kRightArrow);
  }
}

}  // namespace qm
