// The host service's pairing by one-time code and the invitations by which a
// paired device adds a further one.
#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/InviteBox.h"
#include "core/Log.h"
#include "core/Statements.h"
#include "core/TextClip.h"
#include "host/HostService.h"
#include "host/HostServiceDetail.h"

#include <QPointer>

namespace qm {

namespace {

const char* const kUnknownDevice = "Unknown device";
const char* const kCodeExpired = "This code has expired.";
const char* const kThreeWrongCodes = "Pairing stopped after three wrong codes.";

// What keeps a pairing from being stored, as the panel says it.
QString waitingToSave(KeyStoreState keys, const QString& name) {
  switch (keys) {
    case KeyStoreState::Locked:
      return name + " will be paired once the keyring is unlocked: the pairing cannot be saved while it is "
                    "locked.";
    case KeyStoreState::NoKeyring:
      return name + " will be paired once the keyring is created: the pairing cannot be saved before.";
    default:
      return "Saving the pairing with " + name + "…";
  }
}

QString notSaved(KeyStoreState keys, const QString& name) {
  const QString why = keys == KeyStoreState::Locked
                          ? QStringLiteral("the keyring stayed locked. Unlock it and pair again.")
                      : keys == KeyStoreState::NoKeyring
                          ? QStringLiteral("no keyring was created. Create one and pair again.")
                      : keys == KeyStoreState::Failed
                          ? QStringLiteral("the paired devices could not be read. Open Quillomere again and pair "
                                           "again.")
                          : QStringLiteral("the keyring did not answer. Pair again later.");
  return name + " was not paired: the pairing could not be saved because " + why;
}

}  // namespace

// --- opening and closing a code

void HostService::openPairing(const std::optional<InviteOrigin>& invite) {
  // A code names this device, which has no id until the key store gives one.
  if (!keys_.identity()) {
    log::host("no pairing code yet: the keys are not read");
    return;
  }
  // A device paired with an identity made for this run alone would not know
  // this computer at the next start.
  if (keys_.temporary()) {
    log::host("no pairing code: this computer's identity is a temporary one");
    return;
  }
  if (pairing_ && pairing_->invite && (!invite || invite->id != pairing_->invite->id))
    send(ClientMessage::InviteEnd{pairing_->invite->id, QStringLiteral("replaced")});
  if (pendingAsk_) takePendingAsk(false);
  refuseWaitingPairRequests();  // they proved (or not) a code that is going away
  expiryDeferred_ = false;
  publish(pairingNotice_, std::optional<QString>(), &HostService::pairingNoticeChanged);

  const PairingCode code = PairingCode::random();
  pairingDeadline_ = clock_.monotonic() + kPairingLifetime;
  const QDateTime expires =
      wallNow().addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(kPairingLifetime).count());
  publish(pairing_, std::optional<OpenPairing>(OpenPairing{code, expires, 0, invite}),
          &HostService::pairingChanged);
  pairingKey_.reset();

  send(ClientMessage::PairOpen{code.lookup()});
  if (invite) {
    sendInviteCode();
    if (!pairing_ || pairing_->code != code) return;  // sealing failed and closed it
  }
  startKeyDerivation();

  QPointer<HostService> self(this);
  pairingTimer_ = scheduler_.after(kPairingLifetime, [self] {
    if (self) self->pairingExpired();
  });
}

void HostService::closePairing(const std::optional<QString>& reason) {
  if (pairing_) send(ClientMessage::PairClose{});
  if (pairing_ && pairing_->invite && reason) send(ClientMessage::InviteEnd{pairing_->invite->id, *reason});
  endCode();
}

void HostService::endCode() {
  if (pendingAsk_) takePendingAsk(false);
  refuseWaitingPairRequests();
  publish(pairing_, std::optional<OpenPairing>(), &HostService::pairingChanged);
  pairingKey_.reset();
  pairingTimer_.reset();
  expiryDeferred_ = false;
  if (keyTask_.isValid()) keyTask_.cancel();  // a derivation not yet begun never runs
  if (keyWatcher_) keyWatcher_->deleteLater();
  keyWatcher_.clear();
  keyTaskCode_.clear();
}

void HostService::pairingExpired() {
  if (!pairing_) return;
  if (awaitingDecision_ && approvalCode_ && *approvalCode_ == pairing_->code) {
    // The user is being asked about a request for this code: let the answer
    // come first, then expire.
    expiryDeferred_ = true;
    return;
  }
  closePairing(QStringLiteral("expired"));
  publish(pairingNotice_, std::optional<QString>(kCodeExpired), &HostService::pairingNoticeChanged);
}

// --- the key, derived in the background

void HostService::startKeyDerivation() {
  if (!pairing_) return;
  if (keyTask_.isValid()) keyTask_.cancel();
  if (keyWatcher_) keyWatcher_->deleteLater();

  const PairingCode code = pairing_->code;
  const QString normalized = code.normalized();
  keyTaskCode_ = normalized;
  keyTask_ = deriveKey_(code);
  auto* watcher = new QFutureWatcher<QByteArray>(this);
  keyWatcher_ = watcher;
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, normalized] {
    watcher->deleteLater();
    if (keyWatcher_ != watcher) return;  // replaced meanwhile: discard
    keyWatcher_.clear();
    const QFuture<QByteArray> future = watcher->future();
    const QByteArray key = !future.isCanceled() && future.resultCount() > 0 ? future.result() : QByteArray();
    storePairingKey(key, normalized);
  });
  watcher->setFuture(keyTask_);
}

void HostService::storePairingKey(const QByteArray& key, const QString& normalizedCode) {
  if (!pairing_ || pairing_->code.normalized() != normalizedCode) return;
  keyTaskCode_.clear();
  if (key.isEmpty()) {
    log::host("the pairing key could not be derived");
    refuseWaitingPairRequests();
    return;
  }
  pairingKey_ = key;
  resumeWaitingPairRequests();
}

void HostService::resumeWaitingPairRequests() {
  auto waiting = std::move(waitingPairRequests_);
  waitingPairRequests_.clear();
  for (const PairRequest& r : waiting) handlePairRequest(r);
}

void HostService::refuseWaitingPairRequests() {
  auto waiting = std::move(waitingPairRequests_);
  waitingPairRequests_.clear();
  for (const PairRequest& r : waiting) send(ClientMessage::PairReject{r.request});
}

// --- a pairing request

void HostService::handlePairRequest(const PairRequest& r) {
  auto refuse = [&] { send(ClientMessage::PairReject{r.request}); };
  if (ownViewerID && r.from == *ownViewerID) return refuse();
  if (!pairing_) return refuse();
  if (clock_.monotonic() >= pairingDeadline_) return refuse();
  const std::optional<QByteArray> pub = base64::decode(r.publicKey);
  // A key of small order would let anyone who has the code sign as this viewer.
  if (!pub || !crypto::ed25519PublicKeyIsSound(*pub)) return refuse();
  if (DeviceIdentity::deviceID(*pub) != r.from) return refuse();

  if (!pairingKey_) {
    // The key is still being derived: the request waits for it rather than
    // blocking the main thread with a second derivation.
    if (int(waitingPairRequests_.size()) >= kMaxWaitingPairRequests) return refuse();
    waitingPairRequests_.push_back(r);
    if (keyTaskCode_ != pairing_->code.normalized()) startKeyDerivation();
    return;
  }

  const QByteArray key = *pairingKey_;
  if (!checkPairingProof(key, pairRequestProofFields(r.publicKey, r.name, r.platform), r.proof)) {
    refuse();
    OpenPairing counted = *pairing_;
    ++counted.failures;
    publish(pairing_, std::optional<OpenPairing>(counted), &HostService::pairingChanged);
    if (counted.failures >= kMaxWrongProofs) {
      closePairing(QStringLiteral("closed"));
      publish(lastEvent_, std::optional<QString>(kThreeWrongCodes), &HostService::lastEventChanged);
      publish(pairingNotice_, std::optional<QString>(kThreeWrongCodes), &HostService::pairingNoticeChanged);
    }
    return;
  }

  // The proof covered the texts as received; what is shown and stored is
  // clipped, since the other device chose it freely.
  QString nameShown = clipToUTF16(r.name, kDeviceNameLimit);
  if (nameShown.isEmpty()) nameShown = kUnknownDevice;
  const QString platform = clipToUTF16(r.platform, kDeviceNameLimit);

  const std::optional<InviteOrigin> invite = pairing_->invite;
  if (awaitingDecision_ && !invite) {
    if (auto hook = cancelApproval) hook();
  }
  awaitingDecision_ = r.request;
  awaitingFrom_ = r.from;
  approvalTimer_.reset();
  approvalCode_.reset();

  QPointer<HostService> self(this);
  const PairingCode code = pairing_->code;
  Decision decide = [self, r, code, key, nameShown, platform](bool allow) {
    if (self) self->decidePairRequest(allow, r, code, key, nameShown, platform);
  };

  if (invite) {
    askInviter(*invite, r.from, nameShown, platform, std::move(decide));
  } else if (auto hook = approvePairing) {
    approvalCode_ = code;
    const QString request = r.request;
    approvalTimer_ = scheduler_.after(kApprovalLimit, [self, request] {
      if (self) self->approvalTimedOut(request);
    });
    hook(PairApproval{nameShown, platform}, std::move(decide));
  } else {
    decide(false);
  }
}

void HostService::decidePairRequest(bool allow, const PairRequest& r, const PairingCode& code,
                                    const QByteArray& key, const QString& nameShown,
                                    const QString& platform) {
  if (awaitingDecision_ != r.request) return;
  awaitingDecision_.reset();
  approvalTimer_.reset();
  approvalCode_.reset();

  // The code must still be the one the request proved; its expiry is not
  // looked at again (the user may have taken a while to answer).
  if (allow && pairing_ && pairing_->code == code) {
    PairedViewer viewer;
    viewer.id = r.from;
    viewer.publicKey = r.publicKey;
    viewer.name = nameShown;
    viewer.platform = platform;
    viewer.pairedAt = ReferenceDate::fromUnixMs(clock_.wallMs());
    const std::optional<PairedViewer> previous = paired_.find(viewer.id);
    paired_.upsert(viewer);
    publishViewers();
    sendAllowList();
    const QString proof = pairingProof(key, pairAcceptProofFields(keys_.identity()->publicKeyBase64(),
                                                                  r.publicKey, client_->deviceName()))
                              .value_or(QString());
    const std::optional<InviteOrigin> invite = pairing_->invite;
    if (pairedListStored()) {
      confirmPairing(r.request, proof, nameShown, invite, true);
    } else {
      // A viewer told it is paired while the list that says so may never be
      // stored would be a stranger here after the next start: the answer
      // waits for the store. The code goes; the request stays open with the
      // signaling service until answered.
      if (unsaved_) dropUnsavedPairing();
      unsaved_ = UnsavedPairing{r.request, proof, r.from, nameShown, previous, invite};
      endCode();
      QPointer<HostService> self(this);
      saveTimer_ = scheduler_.after(kPairingSaveLimit, [self] {
        if (self && self->unsaved_) self->dropUnsavedPairing();
      });
      settleUnsavedPairing();
    }
  } else {
    send(ClientMessage::PairReject{r.request});
  }
  approvalEnded();
}

void HostService::confirmPairing(const QString& request, const QString& proof, const QString& nameShown,
                                 const std::optional<InviteOrigin>& invite, bool codeOpen) {
  send(ClientMessage::PairAccept{request, proof});
  if (codeOpen) {
    closePairing(QStringLiteral("paired"));
  } else {
    // The code ended while the pairing was being stored; a code opened since
    // stays open.
    if (!pairing_) send(ClientMessage::PairClose{});
    if (invite) send(ClientMessage::InviteEnd{invite->id, QStringLiteral("paired")});
  }
  publish(lastEvent_, std::optional<QString>("Paired with " + nameShown), &HostService::lastEventChanged);
  QString body = nameShown + " can now control this computer.";
  if (invite) body += " Allowed on " + invite->viewerName + ".";
  notify(QStringLiteral("New device paired"), body);
}

bool HostService::pairedListStored() const {
  return !paired_.hasUnwritten() && (!keys_.status() || keys_.status()->isStored(paired_.account()));
}

void HostService::settleUnsavedPairing() {
  if (!unsaved_) return;
  if (!pairedListStored()) {
    const KeyStoreState state = keys_.status() ? keys_.status()->state() : KeyStoreState::Ready;
    publish(pairingNotice_, std::optional<QString>(waitingToSave(state, unsaved_->name)),
            &HostService::pairingNoticeChanged);
    return;
  }
  const UnsavedPairing saved = std::move(*unsaved_);
  unsaved_.reset();
  saveTimer_.reset();
  publish(pairingNotice_, std::optional<QString>(), &HostService::pairingNoticeChanged);
  confirmPairing(saved.request, saved.proof, saved.name, saved.invite, false);
}

void HostService::dropUnsavedPairing() {
  const KeyStoreState state = keys_.status() ? keys_.status()->state() : KeyStoreState::Ready;
  log::host("a pairing was refused: the paired list was not stored in time");
  const UnsavedPairing dropped = refuseUnsavedPairing(QStringLiteral("failed"));
  // The viewer was refused: it must not stay trusted here.
  if (dropped.previous)
    paired_.upsert(*dropped.previous);
  else
    paired_.remove(dropped.viewerID);
  publishViewers();
  sendAllowList();
  const QString text = notSaved(state, dropped.name);
  publish(lastEvent_, std::optional<QString>(text), &HostService::lastEventChanged);
  publish(pairingNotice_, std::optional<QString>(text), &HostService::pairingNoticeChanged);
}

HostService::UnsavedPairing HostService::refuseUnsavedPairing(const QString& inviteReason) {
  UnsavedPairing dropped = std::move(*unsaved_);
  unsaved_.reset();
  saveTimer_.reset();
  send(ClientMessage::PairReject{dropped.request});
  if (!pairing_) send(ClientMessage::PairClose{});
  if (dropped.invite) send(ClientMessage::InviteEnd{dropped.invite->id, inviteReason});
  return dropped;
}

void HostService::refusePairingsOf(const QString& viewerID) {
  if (unsaved_ && unsaved_->viewerID == viewerID) {
    // Whatever the store does later, the forget stands: nothing of this
    // pairing is confirmed, and its earlier entry is not put back.
    refuseUnsavedPairing(QStringLiteral("refused"));
    publish(pairingNotice_, std::optional<QString>(), &HostService::pairingNoticeChanged);
  }
  if (awaitingDecision_ && awaitingFrom_ == viewerID) {
    const QString request = *std::exchange(awaitingDecision_, std::nullopt);
    if (pendingAsk_ && pendingAsk_->deviceID == viewerID)
      pendingAsk_.reset();  // the inviter's answer no longer counts
    else if (auto hook = cancelApproval)
      hook();
    send(ClientMessage::PairReject{request});
    approvalEnded();
  }
  std::erase_if(waitingPairRequests_, [&](const PairRequest& r) {
    if (r.from != viewerID) return false;
    send(ClientMessage::PairReject{r.request});
    return true;
  });
}

void HostService::approvalTimedOut(const QString& request) {
  if (awaitingDecision_ != request) return;
  // The prompt has closed itself without an answer by now; without this the
  // request would stay awaited (and the service busy) until the signaling
  // service happened to withdraw it.
  log::host("no answer to a pairing approval, refused the request");
  awaitingDecision_.reset();
  if (auto hook = cancelApproval) hook();
  send(ClientMessage::PairReject{request});
  approvalEnded();
}

void HostService::approvalEnded() {
  approvalTimer_.reset();
  approvalCode_.reset();
  if (expiryDeferred_) {
    expiryDeferred_ = false;
    pairingExpired();
  }
}

// --- invitations

void HostService::handleInvite(const ServerMessage::Invite& m) {
  const Duration now = clock_.monotonic();
  forgetStale(seenInvites_, now);

  const std::optional<PairedViewer> inviter = paired_.find(m.from);
  const bool valid = [&] {
    if (!inviter || inviter->publicKey != m.publicKey) return false;
    if (!base64::decode(m.publicKey)) return false;
    const std::optional<QByteArray> eph = base64::decode(m.ephemeral);
    if (!eph || eph->size() != 32) return false;
    // A key must agree with ours to a secret that is not all zeros;
    // low-order points never do, and would only fail later, after replacing
    // whatever code is open.
    const std::optional<QByteArray> trial = crypto::x25519NewPrivateKey();
    if (!trial || !crypto::x25519SharedSecret(*trial, *eph)) return false;
    if (!host_detail::withinClockTolerance(m.timestamp, clock_.wallMs(),
                                           qint64(kClockToleranceSeconds * 1000)))
      return false;
    if (seenInvites_.contains(m.ephemeral)) return false;
    return verifyStatement(inviteStatement(keys_.identity()->deviceID(), m.ephemeral, m.timestamp),
                           m.signature, m.publicKey);
  }();
  if (!valid) {
    log::host("refused an invite request");
    send(ClientMessage::InviteEnd{m.invite, QStringLiteral("refused")});
    return;
  }
  if (pairing_ && !pairing_->invite && clock_.monotonic() < pairingDeadline_) {
    log::host("refused an invite: a code is open here");
    send(ClientMessage::InviteEnd{m.invite, QStringLiteral("refused")});
    return;
  }

  seenInvites_.insert(m.ephemeral, now);
  const InviteOrigin origin{m.invite, m.from, inviter->name, m.ephemeral};
  openPairing(origin);
  if (pairing_ && pairing_->invite == origin)
    publish(lastEvent_, std::optional<QString>(inviter->name + " is adding a device"),
            &HostService::lastEventChanged);
}

void HostService::sendInviteCode() {
  if (!pairing_ || !pairing_->invite) return;
  const InviteOrigin origin = *pairing_->invite;
  const std::optional<EphemeralKey> own = EphemeralKey::generate();
  const std::optional<QString> box = own ? sealInvite(pairing_->code, own->privateKey, origin.ephemeral,
                                                      keys_.identity()->deviceID(), origin.viewerID)
                                         : std::nullopt;
  if (!box) {
    closePairing(QStringLiteral("failed"));
    return;
  }
  const qint64 expires = pairing_->expires.toMSecsSinceEpoch();
  const QString sig = signStatement(
      *keys_.identity(),
      inviteCodeStatement(origin.viewerID, origin.ephemeral, own->publicKeyBase64, *box, expires));
  send(ClientMessage::InviteCode{origin.id, own->publicKeyBase64, *box, expires, sig});
}

void HostService::askInviter(const InviteOrigin& origin, const QString& deviceID, const QString& name,
                             const QString& platform, Decision decide) {
  if (pendingAsk_) takePendingAsk(false);
  pendingAsk_ = PendingAsk{deviceID, std::move(decide)};
  const QString sig =
      signStatement(*keys_.identity(), inviteAskStatement(origin.ephemeral, deviceID, name, platform));
  send(ClientMessage::InviteAsk{origin.id, deviceID, name, platform, sig});

  // Each question has its own timer, which matches the device id only: an
  // earlier question to the same device ends a later one with it.
  std::erase_if(inviteAskTimers_, [](const Timer& t) { return !t->active(); });
  QPointer<HostService> self(this);
  inviteAskTimers_.push_back(scheduler_.after(kInviteAskTimeout, [self, deviceID] {
    if (self) self->inviteAskTimedOut(deviceID);
  }));
}

void HostService::inviteAskTimedOut(const QString& deviceID) {
  if (pendingAsk_ && pendingAsk_->deviceID == deviceID) takePendingAsk(false);
}

void HostService::takePendingAsk(bool answer) {
  // The callback re-enters the service: take it out first.
  Decision decide = std::move(pendingAsk_->decide);
  pendingAsk_.reset();
  if (decide) decide(answer);
}

void HostService::handleInviteAnswer(const ServerMessage::InviteAnswer& m) {
  const bool valid = [&] {
    if (!pairing_ || !pairing_->invite || pairing_->invite->id != m.invite) return false;
    if (!pendingAsk_ || pendingAsk_->deviceID != m.deviceID) return false;
    const InviteOrigin& origin = *pairing_->invite;
    const std::optional<PairedViewer> inviter = paired_.find(origin.viewerID);
    if (!inviter || !base64::decode(inviter->publicKey)) return false;
    return verifyStatement(
        inviteAnswerStatement(keys_.identity()->deviceID(), origin.ephemeral, m.deviceID, m.allow),
        m.signature, inviter->publicKey);
  }();
  if (!valid) {
    log::host("ignored an invite answer");
    return;
  }
  takePendingAsk(m.allow);
}

}  // namespace qm
