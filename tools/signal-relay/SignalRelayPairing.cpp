// Pairing by one-time code: a host opens a lookup, a viewer's request reaches
// the host holding it, and the host's answer goes back.
#include "SignalRelay.h"

#include "SignalRelayDetail.h"
#include "core/ClientMessage.h"
#include "core/PairingCode.h"
#include "core/ServerMessage.h"

namespace qm {

namespace {

// A lookup is the first four characters of a pairing code.
bool isLookup(const QString& text) {
  static const QString alphabet = QString::fromLatin1(PairingCode::kAlphabet);
  if (text.size() != PairingCode::kLookupLength) return false;
  for (QChar c : text) {
    if (!alphabet.contains(c)) return false;
  }
  return true;
}

}  // namespace

void SignalRelay::routeHostPairing(Peer* host, const ClientMessage& message) {
  const QString type = message.type();
  if (const auto* m = message.as<ClientMessage::PairOpen>()) {
    if (!isLookup(m->lookup)) {
      sendError(host, QStringLiteral("bad-request"), QStringLiteral("pair-open"));
      return;
    }
    // "lookup-taken" tells that another host holds it: unbounded, a host
    // would find every code open in their lifetime.
    if (!admitPairing(host)) return;
    const QString holder = lookups_.value(m->lookup);
    if (!holder.isEmpty() && holder != host->id) {
      sendError(host, QStringLiteral("lookup-taken"));
      return;
    }
    // A host holds one code at a time; a new one replaces the old.
    forgetLookup(host->id);
    lookups_.insert(m->lookup, host->id);
    lookupOf_.insert(host->id, m->lookup);
    send(host, ServerMessage(ServerMessage::PairOpened{m->lookup}));
  } else if (message.as<ClientMessage::PairClose>()) {
    forgetLookup(host->id);
    dropRequestsTo(host);
  } else if (message.as<ClientMessage::PairAccept>() || message.as<ClientMessage::PairReject>()) {
    const auto* accept = message.as<ClientMessage::PairAccept>();
    const QString requestId = accept ? accept->request : message.as<ClientMessage::PairReject>()->request;
    const auto it = requests_.constFind(requestId);
    if (it == requests_.cend() || it->host != host) return;
    // The request is answered, and so ends, only with an answer that goes through.
    const auto out = fitting(
        accept ? ServerMessage(ServerMessage::PairAccepted{host->id, host->pub, host->name, accept->proof})
               : ServerMessage(ServerMessage::PairRejected{host->id}),
        host, type);
    if (!out) return;
    Peer* viewer = it->viewer;
    host->requestsWaiting.remove(requestId);
    requests_.erase(it);
    viewer->pendingRequest.clear();
    write(viewer, *out);
  }
}

void SignalRelay::pairRequest(Peer* viewer, const QString& lookup, const QString& proof) {
  if (!isLookup(lookup)) {
    sendError(viewer, QStringLiteral("unknown-code"));
    return;
  }
  // The sender's own shares first: one client cannot spend what is left
  // for everyone else, and asking for a lookup nobody holds costs no one
  // else anything.
  if (!admitPairing(viewer)) return;
  Peer* host = online(Role::Host, lookups_.value(lookup));
  if (!host) {
    sendError(viewer, QStringLiteral("unknown-code"));
    return;
  }
  if (!pairAttempts_.admit(lookup, clock_.monotonic())) {
    sendError(viewer, QStringLiteral("rate-limited"), QStringLiteral("pair"));
    return;
  }
  const QString id = newId();
  const auto out = fitting(ServerMessage(ServerMessage::PairRequest{id, viewer->id, viewer->pub, viewer->name,
                                                                    viewer->platform, proof}),
                           viewer, QStringLiteral("pair-request"));
  if (!out) return;
  // A new request from the same viewer means it gave up on the previous one.
  cancelRequestOf(viewer);
  requests_.insert(id, PairRequest{viewer, host});
  host->requestsWaiting.insert(id);
  viewer->pendingRequest = id;
  write(host, *out);
}

bool SignalRelay::admitPairing(Peer* sender) {
  // The identity's share first, so that a sender past it spends nothing of
  // its address's.
  const Duration now = clock_.monotonic();
  if (pairSharesOf_.admit(sender->id, now) && pairSharesFrom_.admit(sender->address, now)) return true;
  sendError(sender, QStringLiteral("rate-limited"), QStringLiteral("pair"));
  return false;
}

void SignalRelay::cancelRequestOf(Peer* viewer) {
  if (viewer->pendingRequest.isEmpty()) return;
  const QString id = std::exchange(viewer->pendingRequest, QString());
  const PairRequest request = requests_.take(id);
  if (request.host) request.host->requestsWaiting.remove(id);
  if (request.host) send(request.host, ServerMessage(ServerMessage::PairCancel{id}));
}

void SignalRelay::forgetLookup(const QString& hostId) {
  const auto it = lookupOf_.constFind(hostId);
  if (it == lookupOf_.cend()) return;
  lookups_.remove(*it);
  lookupOf_.erase(it);
}

void SignalRelay::dropRequestsTo(Peer* host) {
  for (const QString& id : std::exchange(host->requestsWaiting, {})) {
    const PairRequest request = requests_.take(id);
    if (request.viewer) request.viewer->pendingRequest.clear();
  }
}

bool SignalRelay::knowsLookup(const QString& lookup) const {
  return lookups_.contains(lookup);
}

}  // namespace qm
