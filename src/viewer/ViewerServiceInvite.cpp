// ViewerService: inviting a further device to a paired host.
#include "core/ClientMessage.h"
#include "core/Log.h"
#include "core/Statements.h"
#include "core/TextClip.h"
#include "viewer/ViewerService.h"

namespace qm {

namespace {
// Earlier invitations whose late messages are recognised.
constexpr size_t kMaxPastInvites = 4;
}  // namespace

// For a change of status alone. Methods that change several fields write to invite_ directly and
// emit once at the end.
void ViewerService::setInviteStatus(Invite::Status status) {
  if (!invite_ || invite_->status == status) return;
  invite_->status = std::move(status);
  emit inviteChanged();
}

// The id may still be unknown here; inviteCodeReceived() fills it in if the code turns up late.
// The host's key is kept too, because the next invitation may go to another host. A fifth entry
// pushes out the oldest.
void ViewerService::rememberPastInvite() {
  if (!invite_ || currentInviteEphemeral_.isEmpty()) return;
  pastInvites_.push_back(PastInvite{invite_->host.publicKey, currentInviteEphemeral_, invite_->id});
  while (pastInvites_.size() > kMaxPastInvites) pastInvites_.pop_front();
}

void ViewerService::startInvite(const PairedHost& host) {
  // Must run before the new ephemeral key is stored: it files the previous invitation under
  // currentInviteEphemeral_, which is overwritten below.
  endInvite();
  std::optional<EphemeralKey> key = EphemeralKey::generate();
  if (!key) qFatal("the system's random generator failed");
  inviteKey_ = std::move(key);
  // Kept apart from inviteKey_, which is dropped as soon as an invitation fails or ends, while
  // rememberPastInvite() needs the public part later.
  currentInviteEphemeral_ = inviteKey_->publicKeyBase64;
  const QString eph = currentInviteEphemeral_;
  const qint64 timestamp = clock_.wallMs();
  invite_ =
      Invite{host, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Invite::Status::requesting()};
  emit inviteChanged();
  // Nothing is sent and no timer starts in this case; the invitation stays in place as ended, so
  // its message can be shown.
  if (!signaling_.isReady()) {
    setInviteStatus(
        Invite::Status::ended(tr("Not connected to Quillomere. Check your internet connection.")));
    return;
  }
  send(ClientMessage::Invite{host.id, eph, timestamp,
                             signStatement(*keys_.identity(), inviteStatement(host.id, eph, timestamp))});
  // The ephemeral key identifies the attempt, since the invitation has no id until its code
  // arrives.
  inviteTimer_ = scheduler_.after(kInviteTimeout, [this, eph] { inviteTimerFired(eph); });
}

// Acts only on the invitation it was started for, and only while that one still waits for its
// code; a ready invitation is not touched by this timer.
void ViewerService::inviteTimerFired(const QString& ephemeral) {
  if (!inviteKey_ || inviteKey_->publicKeyBase64 != ephemeral || !invite_ ||
      !invite_->status.is(Invite::Status::Kind::requesting)) {
    return;
  }
  setInviteStatus(Invite::Status::ended(tr("The computer did not answer.")));
  inviteKey_.reset();
  send(ClientMessage::InviteEnd{});
}

// The checks run from cheap to costly: status, sender, signature, then opening the box. A message
// that fails one of them leaves the current invitation unchanged.
void ViewerService::inviteCodeReceived(const ServerMessage::InviteCode& m) {
  auto ignore = [&] {
    // A code sealed for an earlier invitation names that invitation's id:
    // learn it, so that its ending cannot end the current one.
    for (PastInvite& past : pastInvites_) {
      // The signed statement includes the ephemeral key of the request, so it verifies only
      // against the invitation the code was made for.
      if (verifyStatement(inviteCodeStatement(keys_.identity()->deviceID(), past.ephemeral, m.ephemeral,
                                              m.box, m.expires),
                          m.signature, past.hostPublicKey)) {
        past.id = m.invite;
      }
    }
    log::viewer("ignored an invite code");
  };
  // Ready is accepted as well as requesting, so a further valid code for the same invitation
  // replaces the one shown.
  if (!invite_ || !(invite_->status.is(Invite::Status::Kind::requesting) ||
                    invite_->status.is(Invite::Status::Kind::ready))) {
    return ignore();
  }
  if (m.from != invite_->host.id || !inviteKey_) return ignore();
  const QString eph = inviteKey_->publicKeyBase64;
  if (!verifyStatement(inviteCodeStatement(keys_.identity()->deviceID(), eph, m.ephemeral, m.box, m.expires),
                       m.signature, invite_->host.publicKey)) {
    return ignore();
  }
  std::optional<PairingCode> code =
      openInvite(m.box, inviteKey_->privateKey, m.ephemeral, invite_->host.id, keys_.identity()->deviceID());
  if (!code) return ignore();
  // Id, code, expiry and status change together before a single signal, so listeners do not see a
  // ready invitation without its code.
  invite_->id = m.invite;
  invite_->code = std::move(code);
  invite_->expires = QDateTime::fromMSecsSinceEpoch(m.expires, Qt::UTC);
  invite_->status = Invite::Status::ready();
  emit inviteChanged();
}

// Needs the id, so a question is ignored until a code has been accepted. The signature is bound to
// this invitation's ephemeral key and to the name and platform as received.
void ViewerService::inviteAskReceived(const ServerMessage::InviteAsk& m) {
  if (!invite_ || !invite_->id || *invite_->id != m.invite || m.from != invite_->host.id || !inviteKey_ ||
      !verifyStatement(inviteAskStatement(inviteKey_->publicKeyBase64, m.deviceID, m.name, m.platform),
                       m.signature, invite_->host.publicKey)) {
    log::viewer("ignored an invite question");
    return;
  }
  // The new device chose its own name: shown clipped, after the host's
  // signature over what it relayed has been checked.
  invite_->ask = Invite::Ask{m.deviceID, clipToUTF16(m.name, kDeviceNameLimit),
                             clipToUTF16(m.platform, kDeviceNameLimit)};
  emit inviteChanged();
}

void ViewerService::answerInvite(bool allow) {
  if (!invite_ || !invite_->ask || !invite_->id || !inviteKey_) return;
  // Copied because invite_->ask is reset before the name is used for the finishing status.
  const Invite::Ask ask = *invite_->ask;
  send(ClientMessage::InviteAnswer{
      *invite_->id, ask.deviceID, allow,
      signStatement(*keys_.identity(), inviteAnswerStatement(invite_->host.id, inviteKey_->publicKeyBase64,
                                                             ask.deviceID, allow))});
  invite_->ask.reset();
  // A refusal leaves the status as it was, so the invitation can take another question. On
  // approval the status carries the device's name, which inviteEnded() reads back for the added
  // status.
  if (allow) invite_->status = Invite::Status::finishing(ask.name);
  emit inviteChanged();
}

void ViewerService::inviteEnded(const ServerMessage::InviteEnd& m) {
  if (!invite_ || !invite_->status.isLive()) return;
  // With a known id only an exact match ends the invitation. Without one, an ending is taken as
  // the current invitation's unless it matches a remembered id.
  if (invite_->id && *invite_->id != m.invite) return;
  if (!invite_->id) {
    // Before its code arrives the invitation's id is unknown; an ending that
    // names an earlier invitation is that one's.
    for (const PastInvite& past : pastInvites_) {
      if (past.id && *past.id == m.invite) return;
    }
  }
  inviteKey_.reset();
  invite_->ask.reset();
  const bool finishing = invite_->status.is(Invite::Status::Kind::finishing);
  // "paired" counts as success only after answerInvite() has allowed a device; in any other status
  // it falls through to the closed message.
  if (finishing && m.reason == QLatin1String("paired")) {
    invite_->status = Invite::Status::added(invite_->status.text);
  } else if (m.reason == QLatin1String("expired")) {
    invite_->status = Invite::Status::ended(tr("This code has expired."));
  } else if (m.reason == QLatin1String("refused")) {
    invite_->status = Invite::Status::ended(tr("The computer refused the request."));
  } else {
    invite_->status = Invite::Status::ended(tr("The computer closed the invite."));
  }
  emit inviteChanged();
}

// Only a request still without a code can fail this way. A message that names no host is taken to
// mean the current invitation.
void ViewerService::inviteFailed(const ServerMessage::InviteFailed& m) {
  if (!invite_ || !invite_->status.is(Invite::Status::Kind::requesting)) return;
  // A failure that names another host belongs to an earlier invitation.
  if (!m.host.isEmpty() && m.host != invite_->host.id) return;
  inviteKey_.reset();
  setInviteStatus(Invite::Status::ended(tr("The computer is offline.")));
}

void ViewerService::inviteRateLimited() {
  if (!invite_ || !invite_->status.is(Invite::Status::Kind::requesting)) return;
  inviteKey_.reset();
  setInviteStatus(Invite::Status::ended(tr("Too many attempts. Wait a minute and try again.")));
}

// Unlike the two failures above, this ends an invitation in any live status, including one whose
// code is already shown.
void ViewerService::inviteLost() {
  if (!invite_ || !invite_->status.isLive()) return;
  invite_->ask.reset();
  invite_->status = Invite::Status::ended(tr("The connection to Quillomere was lost."));
  inviteKey_.reset();
  emit inviteChanged();
}

// The order matters: the server is told only if the invitation is still live, and it is remembered
// while invite_ and currentInviteEphemeral_ are both still set. Clearing either one earlier would
// make rememberPastInvite() return without storing anything.
void ViewerService::endInvite() {
  inviteTimer_.reset();
  if (invite_) {
    if (invite_->status.isLive()) send(ClientMessage::InviteEnd{});
    rememberPastInvite();
    invite_.reset();
    emit inviteChanged();
  }
  inviteKey_.reset();
  currentInviteEphemeral_.clear();
}

}  // namespace qm
