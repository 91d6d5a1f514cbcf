/*
 * Drives the viewer's state from two sources, the key store and the signaling connection. The key
 * store delivers the paired hosts and the identity; the identity lets the signaling client be
 * made, whose callbacks then feed connection states and server messages in. Most values reach the
 * windows through publish(), which stores before it emits and stays silent when nothing changed.
 * hosts_ is derived from paired_ and ownHostID_, so a change of either needs rebuildHosts(), and
 * then watch() so that the server's watch list follows.
 */
#include "viewer/ViewerService.h"

#include "core/ClientMessage.h"
#include "core/Log.h"
#include "core/Overloaded.h"
#include "core/TextClip.h"

#include <QPointer>
#include <QStringList>

#include <algorithm>

namespace qm {

// Members are built in the order the header declares them, so paired_ and changes_ exist before
// the body starts keys_. A missing clock, scheduler or key derivation falls back to the real one
// here.
ViewerService::ViewerService(const QString& platform, const QString& deviceName, SecretStore& store,
                             Deps deps, QObject* parent)
    : QObject(parent),
      clock_(deps.clock ? *deps.clock : Clock::system()),
      scheduler_(deps.scheduler ? *deps.scheduler : Scheduler::system()),
      peerLinks_(deps.peerLinks),
      deriveKey_(deps.deriveKey ? std::move(deps.deriveKey)
                                : [](const PairingCode& code) { return code.keyAsync(); }),
      post_(std::move(deps.post)),
      platform_(platform),
      makeSignaling_(std::move(deps.makeSignaling)),
      deviceName_(clipToUTF16(deviceName, kDeviceNameLimit)),
      keys_(DeviceIdentity::Role::Viewer, store, deps.keyStore),
      paired_(store, deps.keyStore),
      changes_(QString::fromLatin1(PairedHost::kAccount), deps.keyStore, deps.forgotten) {
  Q_ASSERT(makeSignaling_);
  // Comes last because a store that answers at once may run these callbacks before the constructor
  // returns, and they use the members set up above, makeSignaling_ among them.
  keys_.start([this] { loadHosts(); }, [this] { identityKnown(); });
}

void ViewerService::updateChanges() {
  if (changes_.update(paired_)) emit unsavedChangesChanged();
}

void ViewerService::loadHosts() {
  paired_.load();
  updateChanges();
  const QList<PairedHost> before = hosts_;
  rebuildHosts();
  // Before signaling is ready nothing is sent here: signalingStateChanged() sends the list on
  // reaching that state. An unchanged list needs no resend.
  if (hosts_ != before && signaling_.isReady()) watch();
}

void ViewerService::identityKnown() {
  client_ = makeSignaling_(*keys_.identity(), deviceName_, platform_);
  // The QPointer turns a callback that outlives the service into a no-op, where a captured plain
  // pointer would dangle.
  client_->onState = [self = QPointer<ViewerService>(this)](const SignalingPort::State& state) {
    if (self) self->signalingStateChanged(state);
  };
  client_->onMessage = [self = QPointer<ViewerService>(this)](const ServerMessage& message) {
    if (self) self->handle(message);
  };
  // startSignaling() may have run before there was a client to start; the flag carries that wish
  // to this point.
  if (signalingWanted_) client_->start();
  emit identityChanged();
}

void ViewerService::startSignaling() {
  signalingWanted_ = true;
  if (client_) client_->start();
}

ViewerService::~ViewerService() {
  // Nothing may call back into a half-destroyed service.
  if (client_) {
    client_->onState = nullptr;
    client_->onMessage = nullptr;
  }
  if (viewerSession_) closeSession(*viewerSession_);
}

QString ViewerService::message(PairingError error) {
  switch (error) {
    case PairingError::invalidCode:
      return tr("That does not look like a pairing code.");
    case PairingError::unknownCode:
      return tr("No computer is showing this code. It may have expired.");
    case PairingError::rejected:
    case PairingError::badProof:
      return tr("The computer did not accept this code.");
    case PairingError::wrongMac:
      return tr("This code belongs to a different computer.");
    case PairingError::notConnected:
      return tr("Not connected to Quillomere. Check your internet connection.");
    case PairingError::timedOut:
      return tr("The computer did not answer in time.");
    case PairingError::tooManyAttempts:
      return tr("Too many attempts. Wait a minute and try again.");
    case PairingError::ownMac:
      return tr("That code is from this computer. Enter it on another device.");
    case PairingError::temporaryIdentity:
      return tr(
          "This computer's keys could not be read, so no computer can be added meanwhile: it would not know "
          "this computer after a restart.");
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new error lacks a sentence.
  return {};
}

void ViewerService::send(const ClientMessage& message) {
  // Until the identity is known there is no client, and messages are dropped, not queued.
  if (client_) client_->send(message);
}

void ViewerService::setOwnHostID(const std::optional<QString>& id) {
  if (id == ownHostID_) return;
  ownHostID_ = id;
  rebuildHosts();
  if (signaling_.isReady()) watch();
}

void ViewerService::rebuildHosts() {
  QList<PairedHost> list = paired_.all();
  if (ownHostID_) list.removeIf([&](const PairedHost& h) { return h.id == *ownHostID_; });
  // Both values share one signal, so when both change it is emitted twice, the first time with the
  // old list still in hosts_.
  publish(listFault_, paired_.fault(), &ViewerService::hostsChanged);
  publish(hosts_, std::move(list), &ViewerService::hostsChanged);
}

void ViewerService::watch() {
  QStringList ids;
  for (const PairedHost& host : hosts_) ids.append(host.id);
  send(ClientMessage::Watch{ids});
}

void ViewerService::forget(const QString& hostID) {
  leaveForgottenHost(hostID);
  // Looked up before the removal, because the record of unsaved changes needs the name, which the
  // list no longer has afterwards. An id that was not paired records nothing.
  const std::optional<PairedHost> host = paired_.find(hostID);
  paired_.remove(hostID);
  if (host) changes_.forgot(hostID, host->name);
  updateChanges();
  rebuildHosts();
  watch();
}

ViewerService::HostStatus ViewerService::status(const QString& hostID) const {
  if (!signaling_.isReady()) return HostStatus::checking;
  auto it = online_.constFind(hostID);
  // Signaling is ready but this host has not been reported yet, which is kept apart from offline.
  if (it == online_.constEnd()) return HostStatus::checking;
  return *it ? HostStatus::online : HostStatus::offline;
}

void ViewerService::signalingStateChanged(const SignalingPort::State& state) {
  // Stored before anything else, so that getters and slots reached from the steps below already
  // see the new state.
  publish(signaling_, state, &ViewerService::signalingChanged);
  log::viewer("signaling " + state.toString());
  updateUnreachable(state);
  if (!state.isReady()) {
    inviteLost();
    // Answers to requests sent on the old connection will not come.
    owedAnswers_.clear();
    // Without this, status() would show the old presence again as soon as the next connection is
    // ready, before fresh reports arrive.
    publish(online_, {}, &ViewerService::onlineChanged);
    return;
  }
  // The paired list may have become readable since the last look.
  rebuildHosts();
  watch();
  if (resumeHost_) {
    // resumeHost_ is emptied before connect() runs, so the host is resumed once. At least one
    // retry is granted: 0 left becomes 1, while 2 stays 2.
    const PairedHost host = *std::exchange(resumeHost_, std::nullopt);
    connect(host, std::max(retriesLeft_, 1));
  }
}

void ViewerService::updateUnreachable(const SignalingPort::State& state) {
  if (state.kind() == SignalingPort::State::Kind::Connecting) {
    // A delay already begun is kept, so repeated Connecting states count from the first one: with
    // states at 0 s and 4 s the flag goes up at 6 s, not at 10 s.
    if (unreachableWork_) return;
    unreachableWork_ = scheduler_.after(kUnreachableDelay, [this] {
      if (signaling_.kind() == SignalingPort::State::Kind::Connecting) {
        publish(serverUnreachable_, true, &ViewerService::serverUnreachableChanged);
      }
    });
    return;
  }
  // Any state other than Connecting, ready or not, drops the delay and lowers the flag, so the
  // next Connecting starts a full delay.
  unreachableWork_.reset();
  publish(serverUnreachable_, false, &ViewerService::serverUnreachableChanged);
}

void ViewerService::handlePresence(const ServerMessage::Presence& m) {
  // Only the paired hosts' presence is kept: what the relay says of any
  // other device would only take memory.
  const bool paired =
      DeviceIdentity::isDeviceID(m.id) &&
      std::any_of(hosts_.cbegin(), hosts_.cend(), [&](const PairedHost& h) { return h.id == m.id; });
  log::viewer("presence " + m.id.left(6) + " online=" + (m.online ? "true" : "false") +
              (paired ? "" : " ignored: not a paired host"));
  if (!paired) return;
  auto it = online_.constFind(m.id);
  // A repeated report emits nothing, but the first one for a host does even when it says offline,
  // as it moves status() from checking to offline.
  if (it != online_.constEnd() && *it == m.online) return;
  online_.insert(m.id, m.online);
  emit onlineChanged();
}

void ViewerService::handle(const ServerMessage& message) {
  // An exact handler wins over the generic lambda at the end, so a new message type compiles
  // without a handler and is ignored until one is added here.
  std::visit(Overloaded{
                 [&](const ServerMessage::Error& m) { handleError(m.code); },
                 [&](const ServerMessage::Presence& m) { handlePresence(m); },
                 [&](const ServerMessage::PairAccepted& m) { pairAccepted(m); },
                 [&](const ServerMessage::PairRejected&) { pairRejected(); },
                 [&](const ServerMessage::Accepted& m) { sessionAccepted(m.session, m.iceServers); },
                 [&](const ServerMessage::Rejected& m) {
                   QString text;
                   if (m.reason == QLatin1String("not-paired")) {
                     text = tr("The computer no longer recognizes this device. Pair again.");
                   } else if (m.reason == QLatin1String("clock")) {
                     text =
                         tr("The clock on this device is wrong. Turn on setting the date and time "
                            "automatically, then try again.");
                   } else {
                     // Covers every other reason, so one this device does not know still gives the
                     // user a sentence.
                     text = tr("The computer declined the connection.");
                   }
                   failSession(m.session, text);
                 },
                 [&](const ServerMessage::Offline& m) {
                   failSession(m.session, tr("The computer is offline."));
                 },
                 [&](const ServerMessage::Signal& m) { handleSignal(m); },
                 [&](const ServerMessage::Bye& m) { hostSaidBye(m.session); },
                 [&](const ServerMessage::InviteCode& m) { inviteCodeReceived(m); },
                 [&](const ServerMessage::InviteAsk& m) { inviteAskReceived(m); },
                 [&](const ServerMessage::InviteEnd& m) { inviteEnded(m); },
                 [&](const ServerMessage::InviteFailed& m) { inviteFailed(m); },
                 // hello, ready, pair-opened, pair-request, pair-cancel, connect,
                 // session-ice, invite, invite-answer: not for the viewer.
                 [](const auto&) {},
             },
             message.value);
}

void ViewerService::handleError(const QString& code) {
  if (code == QLatin1String("unknown-code")) {
    finishPairing(PairingError::unknownCode);
  } else if (code == QLatin1String("rate-limited") || code == QLatin1String("rate-limited:pair")) {
    // The code without a suffix is treated as a refused pairing too.
    finishPairing(PairingError::tooManyAttempts);
  } else if (code == QLatin1String("rate-limited:watch")) {
    // One resend at a time: a refusal while one is due adds nothing.
    if (!watchRetry_ || !watchRetry_->active()) {
      // The list is read when the timer fires, so hosts added or forgotten during the 5 s are
      // taken into account. If signaling is not ready by then, the next ready state sends the list
      // instead.
      watchRetry_ = scheduler_.after(kWatchRetryDelay, [this] {
        if (signaling_.isReady()) watch();
      });
    }
  } else if (code == QLatin1String("rate-limited:connect")) {
    // The error names no session, so it is charged to the current one only while that is still
    // requesting. An empty session id marks a request still waiting for signaling, which cannot be
    // the one refused.
    if (connection_ && connection_->phase.is(ConnectionPhase::Kind::requesting) &&
        !connection_->session.isEmpty()) {
      failSession(connection_->session, tr("Too many attempts. Wait a minute and try again."));
    }
  } else if (code == QLatin1String("rate-limited:invite")) {
    inviteRateLimited();
  }
  // Runs for handled codes too; for a code that matches no branch it is the only effect.
  log::viewer("server error: " + code);
}

}  // namespace qm
