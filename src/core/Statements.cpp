/*
 * Builds the exact texts that devices sign, and signs and verifies them. Each statement is a
 * purpose followed by its fields in a fixed order, all assembled by buildStatement. Signer and
 * verifier must build the same text character by character, so changing a field's order, spelling
 * or number format invalidates signatures made over the earlier form.
 */
#include "core/Statements.h"

#include "core/Base64.h"
#include "core/DeviceIdentity.h"

namespace qm {

namespace {

QString integerText(qint64 value) {
  return QString::number(value);
}

}  // namespace

// Newlines go only between fields, and the first field follows the purpose directly: purpose "p"
// with fields "a" and "b" gives "pa\nb". An empty field still keeps its separator, so "a", "", "b"
// gives "pa\n\nb".
QString buildStatement(std::string_view purpose, std::initializer_list<QStringView> fields) {
  qsizetype size = qsizetype(purpose.size());
  for (QStringView field : fields) size += field.size() + 1;
  QString text;
  text.reserve(size);
  text += QLatin1StringView(purpose.data(), qsizetype(purpose.size()));
  bool first = true;
  for (QStringView field : fields) {
    if (!first) text += QLatin1Char('\n');
    text += field;
    first = false;
  }
  return text;
}

QString signedStatement(std::string_view purpose, QStringView first, QStringView second, qint64 timestamp) {
  // The field list only borrows this string, which has to live until buildStatement has copied it.
  // The timestamp is signed as plain decimal digits.
  const QString ts = integerText(timestamp);
  return buildStatement(purpose, {first, second, ts});
}

QString authStatement(QStringView nonce, QStringView role) {
  return buildStatement(protocol::kAuthPurpose, {nonce, role});
}

// These words are part of the signed text, so both sides need the same spelling.
QString sdpTypeText(SdpType type) {
  return type == SdpType::Offer ? QStringLiteral("offer") : QStringLiteral("answer");
}

QString sdpStatement(QStringView session, SdpType type, QStringView sdp) {
  const QString typeText = sdpTypeText(type);
  return buildStatement(protocol::kSdpPurpose, {session, typeText, sdp});
}

QString connectStatement(QStringView hostID, QStringView session, qint64 timestamp) {
  return signedStatement(protocol::kConnectPurpose, hostID, session, timestamp);
}

QString inviteStatement(QStringView hostID, QStringView ephemeral, qint64 timestamp) {
  return signedStatement(protocol::kInvitePurpose, hostID, ephemeral, timestamp);
}

QString inviteCodeStatement(QStringView inviterID, QStringView inviterEphemeral, QStringView hostEphemeral,
                            QStringView box, qint64 expires) {
  const QString expiresText = integerText(expires);
  return buildStatement(protocol::kInviteCodePurpose,
                        {inviterID, inviterEphemeral, hostEphemeral, box, expiresText});
}

QString inviteAskStatement(QStringView inviterEphemeral, QStringView viewerID, QStringView name,
                           QStringView platform) {
  return buildStatement(protocol::kInviteAskPurpose, {inviterEphemeral, viewerID, name, platform});
}

QString inviteAnswerStatement(QStringView hostID, QStringView inviterEphemeral, QStringView viewerID,
                              bool allow) {
  // The decision is signed as a word, so an "allow" signature does not verify for "deny".
  const QString decision = allow ? QStringLiteral("allow") : QStringLiteral("deny");
  return buildStatement(protocol::kInviteAnswerPurpose, {hostID, inviterEphemeral, viewerID, decision});
}

QString signStatement(const DeviceIdentity& identity, const QString& statement) {
  return identity.sign(statement);
}

// An empty signature or a key that is not valid Base64 counts as a failed check, with the same
// false as a wrong signature. The key is decoded first because verify takes its raw bytes.
bool verifyStatement(const QString& statement, const QString& signature, const QString& publicKeyBase64) {
  if (signature.isEmpty()) return false;
  const std::optional<QByteArray> key = base64::decode(publicKeyBase64);
  if (!key) return false;
  return DeviceIdentity::verify(signature, statement, *key);
}

}  // namespace qm
