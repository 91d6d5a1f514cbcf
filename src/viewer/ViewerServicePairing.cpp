// ViewerService: pairing with a host by its one-time code.
#include "core/Base64.h"
#include "core/ClientMessage.h"
#include "core/Crypto.h"
#include "core/Log.h"
#include "core/TextClip.h"
#include "viewer/ViewerService.h"

#include <QFutureWatcher>

namespace qm {

namespace {
// Earlier attempts whose answers are still told apart from the current one's.
constexpr size_t kMaxOwedAnswers = 8;
}  // namespace

void ViewerService::pair(const QString& codeText, const std::optional<QString>& expectedHostID,
                         std::function<void(const PairResult&)> done) {
  // The host would keep this run's key, which is gone at the next start.
  if (keys_.temporary()) {
    log::viewer("no pairing: this computer's identity is a temporary one");
    if (done) done(PairingError::temporaryIdentity);
    return;
  }
  const std::optional<PairingCode> code = PairingCode::fromTyped(codeText);
  if (!code) {
    if (done) done(PairingError::invalidCode);
    return;
  }
  if (expectedHostID && ownHostID_ && *expectedHostID == *ownHostID_) {
    if (done) done(PairingError::ownMac);
    return;
  }
  if (!signaling_.isReady()) {
    if (done) done(PairingError::notConnected);
    return;
  }
  if (pendingPairing_) supersedePairing();

  // The key takes a large share of a second: derive it off the main thread.
  const QUuid attempt = QUuid::createUuid();
  auto* watcher = new QFutureWatcher<QByteArray>(this);
  QObject::connect(watcher, &QFutureWatcherBase::finished, this,
                   [this, watcher, attempt, code = *code, expectedHostID, done = std::move(done)]() mutable {
                     watcher->deleteLater();
                     QFuture<QByteArray> future = watcher->future();
                     const QByteArray key =
                         future.isValid() && future.resultCount() > 0 ? future.result() : QByteArray();
                     startPairing(attempt, code, key, expectedHostID, std::move(done));
                   });
  watcher->setFuture(deriveKey_(*code));
}

void ViewerService::startPairing(const QUuid& attempt, const PairingCode& code, const QByteArray& key,
                                 const std::optional<QString>& expectedHostID,
                                 std::function<void(const PairResult&)> done) {
  const std::optional<QString> proof =
      key.isEmpty() ? std::nullopt
                    : pairingProof(key, pairRequestProofFields(keys_.identity()->publicKeyBase64(),
                                                               client_->deviceName(), platform_));
  // Two attempts that overlapped during their derivations: the later one wins.
  if (pendingPairing_) supersedePairing();
  if (!proof) {
    log::viewer("pairing key could not be derived");
    publish(waitingForApproval_, false, &ViewerService::waitingForApprovalChanged);
    if (done) done(PairingError::timedOut);
    return;
  }
  pendingPairing_.emplace(
      PendingPairing{attempt, key, expectedHostID, std::move(done), clock_.monotonic(), nullptr});
  publish(waitingForApproval_, true, &ViewerService::waitingForApprovalChanged);
  send(ClientMessage::PairRequest{code.lookup(), *proof});
  pendingPairing_->timer = scheduler_.after(kPairingTimeout, [this, attempt] { pairingTimedOut(attempt); });
}

void ViewerService::owe(const PendingPairing& attempt) {
  owedAnswers_.push_back(OwedAnswer{attempt.sentAt, attempt.key});
  while (owedAnswers_.size() > kMaxOwedAnswers) owedAnswers_.pop_front();
}

void ViewerService::supersedePairing() {
  PendingPairing previous = std::move(*pendingPairing_);
  pendingPairing_.reset();
  // Its request may still be answered; that answer must not end the next attempt.
  owe(previous);
  if (previous.done) previous.done(PairingError::timedOut);
}

void ViewerService::finishPairing(const PairResult& result) {
  if (!pendingPairing_) return;
  PendingPairing finished = std::move(*pendingPairing_);
  pendingPairing_.reset();
  publish(waitingForApproval_, false, &ViewerService::waitingForApprovalChanged);
  if (finished.done) finished.done(result);
}

void ViewerService::pairingTimedOut(const QUuid& attempt) {
  if (!pendingPairing_ || pendingPairing_->id != attempt) return;
  owe(*pendingPairing_);
  finishPairing(PairingError::timedOut);
}

bool ViewerService::takeOwedAnswer(const std::function<bool(const OwedAnswer&)>& matches) {
  const Duration now = clock_.monotonic();
  std::erase_if(owedAnswers_, [&](const OwedAnswer& o) { return now - o.sentAt > kLateAnswerWindow; });
  for (auto it = owedAnswers_.begin(); it != owedAnswers_.end(); ++it) {
    if (matches(*it)) {
      owedAnswers_.erase(it);
      log::viewer("ignored an answer to an earlier pairing request");
      return true;
    }
  }
  return false;
}

void ViewerService::pairAccepted(const ServerMessage::PairAccepted& m) {
  if (!pendingPairing_) return;
  const std::optional<QByteArray> pub = base64::decode(m.publicKey);
  // A key of small order would let anyone sign as this host.
  if (!pub || !crypto::ed25519PublicKeyIsSound(*pub) || DeviceIdentity::deviceID(*pub) != m.from) {
    finishPairing(PairingError::badProof);
    return;
  }
  const QStringList fields = pairAcceptProofFields(m.publicKey, keys_.identity()->publicKeyBase64(), m.name);
  if (!checkPairingProof(pendingPairing_->key, fields, m.proof)) {
    // Proven under the key of an earlier attempt's code: that attempt's answer.
    if (takeOwedAnswer([&](const OwedAnswer& o) { return checkPairingProof(o.key, fields, m.proof); }))
      return;
    finishPairing(PairingError::badProof);
    return;
  }
  if (pendingPairing_->expectedHostID && *pendingPairing_->expectedHostID != m.from) {
    finishPairing(PairingError::wrongMac);
    return;
  }
  if (ownHostID_ && *ownHostID_ == m.from) {
    finishPairing(PairingError::ownMac);
    return;
  }
  log::viewer("paired");
  const std::optional<PairedHost> known = paired_.find(m.from);
  const ReferenceDate pairedAt = known ? known->pairedAt : ReferenceDate::fromUnixMs(clock_.wallMs());
  // Clipped only now: the proof covers the name as the host sent it.
  QString name = clipToUTF16(m.name, kDeviceNameLimit);
  if (name.isEmpty()) name = QStringLiteral("Computer");
  const PairedHost host{m.from, m.publicKey, name, pairedAt};
  paired_.upsert(host);
  changes_.paired(host.id, host.name);
  updateChanges();
  rebuildHosts();
  watch();
  finishPairing(host);
}

void ViewerService::pairRejected() {
  // A refusal names no request, but it answers the pending one: the answer
  // to a request that a newer one replaced is never passed on.
  finishPairing(PairingError::rejected);
}

}  // namespace qm
