/*
 * Draws, reads and displays pairing codes, derives a key from a code, and makes and checks proofs
 * with that key. The characters after the first kLookupLength are the PBKDF2 password and lookup()
 * goes into the salt, so two devices reach the same key only with the same code and iteration
 * count. A proof is the base64 of an HMAC-SHA256 over length-framed fields, so both sides must
 * also list the same fields in the same order.
 */
#include "core/PairingCode.h"

#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/ProtocolConstants.h"

#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

namespace qm {

namespace {

// The size leaves out the terminating zero that sizeof counts; with it in the view, a typed NUL
// character would pass the contains() test in fromTyped().
constexpr QLatin1StringView kAlphabetView(PairingCode::kAlphabet, sizeof(PairingCode::kAlphabet) - 1);
static_assert(sizeof(PairingCode::kAlphabet) - 1 == 32);

QByteArray bytesOf(std::string_view text) {
  return QByteArray(text.data(), qsizetype(text.size()));
}

}  // namespace

PairingCode PairingCode::random() {
  QString text;
  text.reserve(kLength);
  for (int i = 0; i < kLength; ++i) {
    // A failed draw ends the program, so no code is ever built from a missing random value.
    const std::optional<quint32> value = crypto::randomUInt32();
    if (!value) qFatal("pairing code: the system's random generator failed");
    // The top five bits: (value * 32) >> 32. Unbiased, since 2^32 is a
    // multiple of 32.
    const auto index = qsizetype((quint64(*value) * 32) >> 32);
    // 0x80000000 gives index 16 and 0xFFFFFFFF gives 31, so the index stays within the 32
    // characters.
    text += kAlphabetView[index];
  }
  std::optional<PairingCode> code = fromTyped(text);
  if (!code) qFatal("pairing code: a drawn code does not parse");
  return *code;
}

std::optional<PairingCode> PairingCode::fromTyped(QStringView text) {
  // Walking UTF-16 units gives the same answer as walking whole characters:
  // a character of more than one unit always contains a unit outside the
  // alphabet, so either way it refuses the text.
  const QString upper = text.toString().toUpper();
  QString kept;
  kept.reserve(kLength);
  for (const QChar c : upper) {
    if (c == u'-' || c == u' ') continue;
    // Look-alikes are folded before the alphabet test, so "oil" is read as 011.
    if (c == u'O') {
      kept += u'0';
    } else if (c == u'I' || c == u'L') {
      kept += u'1';
    } else if (c.unicode() < 128 && kAlphabetView.contains(c)) {
      kept += c;
    } else {
      return std::nullopt;
    }
  }
  // Separators are already gone here, so they may stand anywhere and do not count towards the
  // length.
  if (kept.size() != kLength) return std::nullopt;
  return PairingCode(kept);
}

QString PairingCode::display() const {
  return normalized_.left(4) + u'-' + normalized_.mid(4, 4) + u'-' + normalized_.mid(8, 4);
}

// The link carries the whole code, including the part used as the key's password, so whoever reads
// it can derive the key.
QUrl PairingCode::url(const QString& hostID) const {
  QUrl url;
  url.setScheme(QStringLiteral("quillomere"));
  url.setHost(QStringLiteral("pair"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("c"), normalized_);
  query.addQueryItem(QStringLiteral("h"), hostID);
  url.setQuery(query);
  return url;
}

QByteArray PairingCode::key(int iterations) const {
  const QByteArray password = normalized_.mid(kLookupLength).toUtf8();
  const QByteArray salt = bytesOf(protocol::kPairingSaltPrefix) + lookup().toUtf8();
  const std::optional<QByteArray> key = crypto::pbkdf2HmacSha256(password, salt, iterations, kKeySize);
  if (!key) qFatal("pairing code: key derivation failed");
  return *key;
}

QFuture<QByteArray> PairingCode::keyAsync(int iterations) const {
  // The task captures a copy, so this object may be destroyed before the derivation ends.
  return QtConcurrent::run([code = *this, iterations] {
    QByteArray key = code.key(iterations);
    crypto::releaseThreadState();  // a pool thread
    return key;
  });
}

std::optional<QByteArray> pairingProofInput(const QStringList& fields) {
  QByteArray framed;
  for (const QString& field : fields) {
    const QByteArray utf8 = field.toUtf8();
    // A longer field would have its size cut by the 32-bit prefix, and the framing would become
    // ambiguous.
    if (quint64(utf8.size()) > 0xFFFFFFFFull) return std::nullopt;
    char length[4];
    // The prefix keeps field borders in the authenticated bytes: "ab", "c" begins 00 00 00 02 and
    // "a", "bc" begins 00 00 00 01, though the joined text is the same.
    qToBigEndian(quint32(utf8.size()), length);
    framed.append(length, 4);
    framed.append(utf8);
  }
  return framed;
}

std::optional<QString> pairingProof(const QByteArray& key, const QStringList& fields) {
  const std::optional<QByteArray> framed = pairingProofInput(fields);
  if (!framed) return std::nullopt;
  const std::optional<QByteArray> mac = crypto::hmacSha256(key, *framed);
  if (!mac) return std::nullopt;
  return base64::encode(*mac);
}

QStringList pairRequestProofFields(const QString& viewerPublicKey, const QString& name,
                                   const QString& platform) {
  return {QString::fromLatin1(bytesOf(protocol::kPairingProofTag)), QStringLiteral("viewer"), viewerPublicKey,
          name, platform};
}

// The word "host", against "viewer" in the request, keeps a proof made for one direction from
// passing in the other, as both use the same tag.
QStringList pairAcceptProofFields(const QString& hostPublicKey, const QString& viewerPublicKey,
                                  const QString& hostName) {
  return {QString::fromLatin1(bytesOf(protocol::kPairingProofTag)), QStringLiteral("host"), hostPublicKey,
          viewerPublicKey, hostName};
}

bool checkPairingProof(const QByteArray& key, const QStringList& fields, const QString& proof) {
  const std::optional<QString> expected = pairingProof(key, fields);
  // A proof that could not be computed counts as a mismatch. The encoded texts are compared, in
  // constant time so that timing does not tell how much of a guess was right.
  return expected && constantTimeEquals(*expected, proof);
}

bool constantTimeEquals(const QString& a, const QString& b) {
  return crypto::constantTimeEquals(a.toUtf8(), b.toUtf8());
}

}  // namespace qm
