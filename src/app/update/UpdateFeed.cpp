/*
 * Reads and checks signed update information and the archive it describes, and also produces both
 * signatures. Reading takes the outer envelope, verifies the signature over its payload text, and
 * only then parses that text into a release. The downloaded archive is later checked against that
 * release by size, digest and a signature of its own. Signing and checking share the same
 * statement builders, so a change to a statement's form invalidates signatures made before it.
 */
#include "app/update/UpdateFeed.h"

#include "core/Base64.h"
#include "core/Crypto.h"
#include "core/Json.h"
#include "core/Statements.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>

namespace qm::app::feed {
namespace {

QString tr(const char* text) {
  return QCoreApplication::translate("Updater", text);
}

// Used by both read and makeFeed, which must agree on the exact text that is signed.
QString feedStatement(const QString& payload) {
  return buildStatement(kFeedPurpose, {payload});
}

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// An empty text passes, so the caller checks the length as well.
bool isLowerHex(const QString& text) {
  for (const QChar c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

}  // namespace

// Returns an empty text for an accepted address. Plain HTTP is allowed only to this machine.
QString checkAddress(const QUrl& url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty())
    return tr("The update address is not valid: %1").arg(url.toString());
  if (url.scheme() == QLatin1String("https")) return {};
  if (url.scheme() == QLatin1String("http") && isLoopbackHost(url.host())) return {};
  return tr("Updates are only fetched over HTTPS: %1").arg(url.toString());
}

std::variant<Release, QString> read(const QByteArray& document, const QByteArray& publicKey,
                                    const QUrl& feedURL) {
  const QString unreadable = tr("The update information could not be read.");
  const QString unsigned_ = tr("The update information is not signed with Quillomere's key.");
  // The limit comes before parsing, so an oversized document costs no parsing work.
  if (document.size() > kMaxFeedBytes) return unreadable;
  const auto envelope = json::parseObject(document);
  if (!envelope) return unreadable;
  const auto payload = json::string(envelope->value(QLatin1String("payload")));
  const auto sigText = json::string(envelope->value(QLatin1String("sig")));
  if (!payload || !sigText) return unsigned_;
  const auto sig = base64::decode(*sigText);
  // Nothing in the payload is looked at before its signature holds.
  if (!sig || !crypto::ed25519Verify(publicKey, feedStatement(*payload).toUtf8(), *sig)) return unsigned_;

  // The payload is JSON carried inside a JSON string. The signature therefore covers its exact
  // characters, and the order of keys or spacing of the envelope doesn't matter.
  const auto release = json::parseObject(payload->toUtf8());
  if (!release) return unreadable;
  const auto versionText = json::string(release->value(QLatin1String("version")));
  const auto url = json::string(release->value(QLatin1String("url")));
  const auto size = json::integer(release->value(QLatin1String("size")), 1, kMaxArchiveBytes);
  const auto sha = json::string(release->value(QLatin1String("sha256")));
  const auto archiveSig = json::string(release->value(QLatin1String("sig")));
  if (!versionText || !url || !size || !sha || !archiveSig) return unreadable;
  const auto version = Version::parse(*versionText);
  // 64 hex digits decode to 32 bytes. Text of another length or with capital letters becomes an
  // empty digest, which the size check below rejects.
  const auto digest =
      sha->size() == 64 && isLowerHex(*sha) ? QByteArray::fromHex(sha->toLatin1()) : QByteArray();
  const auto archiveSignature = base64::decode(*archiveSig);
  if (!version || digest.size() != crypto::kSha256Size || !archiveSignature ||
      archiveSignature->size() != crypto::kEd25519SignatureSize)
    return unreadable;
  // A relative address is taken from the feed's own: "app.tar" beside "/updates/feed.json" becomes
  // "/updates/app.tar". An absolute one replaces it entirely, so the result must pass the address
  // check itself.
  const QUrl archive = feedURL.resolved(QUrl(*url));
  if (QString error = checkAddress(archive); !error.isEmpty()) return error;
  return Release{*version, archive, *size, digest, *archiveSignature};
}

// Fixes one spelling for each value: the size in decimal and the digest in lowercase hex. The
// version is part of it, so a signature made for one version doesn't hold for another.
QString archiveStatement(const Version& version, qint64 size, const QByteArray& sha256) {
  const QString sizeText = QString::number(size);
  const QString digest = QString::fromLatin1(sha256.toHex());
  return buildStatement(kArchivePurpose, {version.text(), sizeText, digest});
}

// Expects the size and digest measured from the download. The cheap comparisons come first, which
// also lets the user tell a cut-off download from a damaged or wrongly signed one.
QString checkArchive(const Release& release, const QByteArray& publicKey, qint64 size,
                     const QByteArray& sha256) {
  if (size != release.size) return tr("The downloaded update is incomplete.");
  if (sha256 != release.sha256) return tr("The downloaded update is damaged.");
  if (!crypto::ed25519Verify(publicKey, archiveStatement(release.version, size, sha256).toUtf8(),
                             release.signature))
    return tr("The downloaded update is not signed with Quillomere's key.");
  return {};
}

// The signature covers the digest, not the archive's bytes, so checking needs no second pass over
// the file. An empty result means that signing failed.
QByteArray signArchive(const QByteArray& privateKey, const Version& version, const QByteArray& archive) {
  const QByteArray digest = crypto::sha256(archive).value_or(QByteArray());
  return crypto::ed25519Sign(privateKey, archiveStatement(version, archive.size(), digest).toUtf8())
      .value_or(QByteArray());
}

// `archiveSignature` must come from signArchive with the same version and archive, or checkArchive
// will refuse the download. `url` is written as given and may be relative to the feed.
QByteArray makeFeed(const QByteArray& privateKey, const Version& version, const QString& url,
                    const QByteArray& archive, const QByteArray& archiveSignature) {
  QJsonObject release;
  release.insert(QLatin1String("version"), version.text());
  release.insert(QLatin1String("url"), url);
  release.insert(QLatin1String("size"), archive.size());
  release.insert(QLatin1String("sha256"),
                 QString::fromLatin1(crypto::sha256(archive).value_or(QByteArray()).toHex()));
  release.insert(QLatin1String("sig"), base64::encode(archiveSignature));
  // This same string is both signed and embedded; serialising the release again for either use
  // could change the text and break the signature.
  const QString payload = QString::fromUtf8(json::compact(release));
  const QByteArray sig =
      crypto::ed25519Sign(privateKey, feedStatement(payload).toUtf8()).value_or(QByteArray());
  QJsonObject envelope;
  envelope.insert(QLatin1String("payload"), payload);
  envelope.insert(QLatin1String("sig"), base64::encode(sig));
  // Indenting affects only the envelope, as the payload is a string value within it.
  return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

}  // namespace qm::app::feed
