// The host service: construction, message routing, keep-awake, the allow list,
// notifications, forgetting a viewer and the shutdown. Pairing, invitations
// and sessions are in HostServicePairing.cpp and HostServiceSessions.cpp.
#include "host/HostService.h"

#include "core/Log.h"
#include "host/HostServiceDetail.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

const char* const kKeepAwakeReason = "Quillomere keeps this computer reachable for remote access";
const char* const kDisplayOnReason = "Quillomere keeps the screen on while a device is connected";

}  // namespace

// The power, settings and notifier pointers in `deps` are dereferenced here, so they must be set.
// The service keeps plain references to them, to the clock and to the scheduler, which must all
// outlive it.
HostService::HostService(SecretStore& store, Deps deps, QObject* parent)
    : QObject(parent),
      clock_(deps.clock ? *deps.clock : Clock::system()),
      scheduler_(deps.scheduler ? *deps.scheduler : Scheduler::system()),
      powerPort_(*deps.power),
      settings_(*deps.settings),
      notifier_(*deps.notifier),
      makeSignaling_(std::move(deps.makeSignaling)),
      makeSession_(std::move(deps.makeSession)),
      displays_(deps.displays),
      deriveKey_(deps.deriveKey ? std::move(deps.deriveKey)
                                : [](const PairingCode& code) { return code.keyAsync(); }),
      power_(*deps.power, kPreventUserIdleSystemSleep, kKeepAwakeReason),
      displayOn_(*deps.power, kPreventUserIdleDisplaySleep, kDisplayOnReason),
      keys_(DeviceIdentity::Role::Host, store, deps.keyStore),
      paired_(store, deps.keyStore),
      changes_(QString::fromLatin1(PairedViewer::kAccount), deps.keyStore, deps.forgotten) {
  // Construction takes no assertion: the application takes keep-awake at
  // start-up when the setting is on.
  keepAwake_ = settings_.boolValue(kKeepAwakeKey).value_or(true);
  // Comes last because the callbacks use the other members and may run before this call returns
  // when the key store answers at once.
  keys_.start([this] { loadViewers(); }, [this] { identityKnown(); });
}

void HostService::publishViewers() {
  // Read first: the read may find the list unreadable.
  QList<PairedViewer> viewers = paired_.all();
  // Each publish emits only if its value changed. When both change, viewersChanged fires twice,
  // and at the first signal viewers() still returns the old list.
  publish(listFault_, paired_.fault(), &HostService::viewersChanged);
  publish(viewers_, std::move(viewers), &HostService::viewersChanged);
}

void HostService::updateChanges() {
  if (changes_.update(paired_)) emit unsavedChangesChanged();
}

void HostService::loadViewers() {
  paired_.load();
  // The unsaved changes are worked out from the list just loaded. Settling comes last, so a
  // pairing is confirmed only after the viewers have been published.
  updateChanges();
  publishViewers();
  settleUnsavedPairing();
}

void HostService::identityKnown() {
  client_ = makeSignaling_(*keys_.identity());
  QPointer<HostService> self(this);
  // The callbacks are installed before start(), so no early state or message is missed. The
  // QPointer turns a call that arrives after the service is gone into a no-op.
  client_->onState = [self](const SignalingPort::State& state) {
    if (self) self->signalingStateChanged(state);
  };
  client_->onMessage = [self](const ServerMessage& message) {
    if (self) self->receive(message);
  };
  if (signalingWanted_) client_->start();
  emit identityChanged();
}

void HostService::startSignaling() {
  // Remembered because the identity may come later: identityKnown() then starts the client it has
  // just made. Either order of the two calls leads to one start.
  signalingWanted_ = true;
  if (client_) client_->start();
}

HostService::~HostService() {
  // Nothing may call back into a service half destroyed.
  if (client_) {
    client_->onState = nullptr;
    client_->onMessage = nullptr;
  }
  posted_.clear();
  if (session_ && session_->host) {
    session_->host->onState = nullptr;
    session_->host->onCaptureBlocked = nullptr;
    session_->host->onCaptureFailed = nullptr;
  }
  session_.reset();
  if (keyTask_.isValid()) keyTask_.cancel();
}

QDateTime HostService::wallNow() const {
  return QDateTime::fromMSecsSinceEpoch(clock_.wallMs(), Qt::UTC);
}

void HostService::post(std::function<void()> fn) {
  // The vector holds the timer of each posted function. Timers that have fired stay in it until
  // the next post, which drops them here, so it does not grow without bound.
  std::erase_if(posted_, [](const Timer& t) { return !t->active(); });
  posted_.push_back(scheduler_.after(Duration::zero(), std::move(fn)));
}

void HostService::send(const ClientMessage& message) {
  // Without a client the message is dropped, not queued. The allow list is not lost by this, as
  // receive() sends it again at every Ready.
  if (client_) client_->send(message);
}

void HostService::notify(const QString& title, const QString& body) {
  notifier_.notify(title, body);
}

void HostService::signalingStateChanged(const SignalingPort::State& state) {
  publish(signaling_, state, &HostService::signalingChanged);
  // Example: not ready at 10:00 and again at 10:05 keeps 10:00. Ready at 10:06 clears it, and a
  // drop at 10:09 starts anew with 10:09.
  if (state.isReady()) {
    publish(unreachableSince_, std::optional<QDateTime>(), &HostService::unreachableSinceChanged);
  } else if (!unreachableSince_) {
    // Keeps the first moment of an unbroken stretch without a connection.
    publish(unreachableSince_, std::optional<QDateTime>(wallNow()), &HostService::unreachableSinceChanged);
  }
}

void HostService::receive(const ServerMessage& message) {
  using M = ServerMessage;
  if (message.as<M::Ready>()) {
    sendAllowList();
    if (pairing_ && pairing_->invite) {
      // The inviter's connection-bound request is gone with the old socket.
      closePairing(std::nullopt);
    } else if (pairing_) {
      // A code without an invitation survives a reconnect: the same lookup is opened again, so the
      // code the user has already read out stays valid.
      send(ClientMessage::PairOpen{pairing_->code.lookup()});
    }
  } else if (auto* m = message.as<M::Error>()) {
    // The lookup belongs to the code, so a taken one calls for a fresh code, which serves the same
    // invitation if there was one.
    if (m->code == QLatin1String("lookup-taken") && pairing_) openPairing(pairing_->invite);
    log::host("server error: " + m->code);
  } else if (auto* m = message.as<M::PairRequest>()) {
    // Filled by position, and all six fields are strings: reordering the members of PairRequest
    // would swap values here without a compile error.
    handlePairRequest({m->request, m->from, m->publicKey, m->name, m->platform, m->proof});
  } else if (auto* m = message.as<M::PairCancel>()) {
    // A request still waiting for its key is simply dropped.
    std::erase_if(waitingPairRequests_, [&](const PairRequest& r) { return r.request == m->request; });
    if (awaitingDecision_ != m->request) return;
    awaitingDecision_.reset();
    pendingAsk_.reset();  // without an answer: the requester is gone
    // Calls a copy, so the hook may replace or clear cancelApproval while it runs.
    if (auto hook = cancelApproval) hook();
    approvalEnded();
  } else if (auto* m = message.as<M::Connect>()) {
    handleConnect(*m);
  } else if (auto* m = message.as<M::SessionIce>()) {
    handleSessionIce(*m);
  } else if (auto* m = message.as<M::Signal>()) {
    handleSignal(*m);
  } else if (auto* m = message.as<M::Bye>()) {
    // The id must match, so a late "bye" for an earlier session leaves the current one alone. No
    // "bye" goes back, since the viewer has already left.
    if (session_ && session_->id == m->session) endSession(false);
  } else if (auto* m = message.as<M::Invite>()) {
    handleInvite(*m);
  } else if (auto* m = message.as<M::InviteAnswer>()) {
    handleInviteAnswer(*m);
  } else if (auto* m = message.as<M::InviteEnd>()) {
    if (pairing_ && pairing_->invite && pairing_->invite->id == m->invite) closePairing(std::nullopt);
  }
  // Everything else is meant for viewers or answered by the client itself.
}

void HostService::sendAllowList() {
  ClientMessage::Allow allow;
  for (const PairedViewer& v : paired_.all()) allow.viewers.append(v.id);
  send(allow);
}

void HostService::setKeepAwake(bool on) {
  settings_.setBool(kKeepAwakeKey, on);
  publish(keepAwake_, on, &HostService::keepAwakeChanged);
  if (on)
    power_.acquire();
  else
    power_.release();
}

void HostService::forget(const QString& viewerID) {
  refusePairingsOf(viewerID);
  // Looked up before the removal, because the record of forgotten devices needs the name. An
  // unknown id leaves no record, but the steps below still run.
  const std::optional<PairedViewer> viewer = paired_.find(viewerID);
  paired_.remove(viewerID);
  if (viewer) changes_.forgot(viewerID, viewer->name);
  updateChanges();
  publishViewers();
  // Sent after the removal, so the list no longer holds this viewer. It is always the complete
  // list, not a difference.
  sendAllowList();
  if (session_ && session_->viewer.id == viewerID) endSession(true);
  if (pairing_ && pairing_->invite && pairing_->invite->viewerID == viewerID)
    closePairing(QStringLiteral("refused"));
}

void HostService::shutdown(double timeoutSeconds, std::function<void()> done) {
  endSession(true);
  QPointer<HostService> self(this);
  auto finish = [self, done] {
    if (!self) {
      if (done) done();
      return;
    }
    // Signaling still runs during the wait and this pause, so a new session may have begun
    // meanwhile. It is ended before the client stops, while its "bye" can still be sent.
    self->shutdownPause_ = self->scheduler_.after(kShutdownPause, [self, done] {
      if (self) {
        self->endSession(true);
        // An identity that comes later must not start signaling either.
        self->signalingWanted_ = false;
        if (self->client_) self->client_->stop();
        self->power_.release();
      }
      // Called even when the service was destroyed during the pause, so whoever waits for the
      // shutdown is not left hanging.
      if (done) done();
    });
  };
  // No teardown has been started, or the last one is finished: only the pause remains.
  if (!closing_ || closing_->isDone()) {
    finish();
    return;
  }
  // Whichever comes first: the teardown's end or the time limit.
  auto fired = std::make_shared<bool>(false);
  // The timer and the teardown each hold a copy of this function. The shared flag lets the first
  // one through and makes the other do nothing.
  auto once = [fired, finish] {
    if (*fired) return;
    *fired = true;
    finish();
  };
  // NaN is handled apart because std::clamp would pass it through. Otherwise -5 becomes 0, and
  // infinity becomes 1e6 seconds, which keeps the conversion to a duration finite.
  const double limit = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 1e6);
  shutdownWait_ = scheduler_.after(seconds(limit), once);
  closing_->then(once);
}

}  // namespace qm
