#pragma once

#include "app/update/Version.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <string_view>
#include <variant>

// The update feed: one small signed document that names the newest release.
//
//   {"payload": "<JSON text of the release>", "sig": "<base64 Ed25519 signature>"}
//
// The release, as the payload's JSON text:
//
//   {"version": "0.2.0", "url": "Quillomere-0.2.0.tar.gz", "size": 41234567,
//    "sha256": "<64 lowercase hex digits>", "sig": "<base64 signature of the archive>"}
//
// The feed's signature is over the statement "<feed purpose line><payload>";
// the archive's over "<archive purpose line><version>\n<size>\n<sha256>", so a
// downloaded archive is checked on its own, against the version it claims.
// Both use the release key, whose public half the program pins. "url" may be
// relative to the feed's address. Addresses must be https, or http for a
// loopback host.
namespace qm::app::feed {

inline constexpr std::string_view kFeedPurpose = "Quillomere update feed v1\n";
inline constexpr std::string_view kArchivePurpose = "Quillomere update archive v1\n";
// No feed is longer; anything longer is refused unread.
inline constexpr qint64 kMaxFeedBytes = 64 * 1024;
// Nor is any archive larger.
inline constexpr qint64 kMaxArchiveBytes = qint64(2) * 1024 * 1024 * 1024;

struct Release {
  Version version;
  QUrl archive;       // absolute
  qint64 size = 0;    // bytes
  QByteArray sha256;  // 32 bytes
  QByteArray signature;
};

// Whether an address may be fetched: https, or http to a loopback host
// (127.0.0.0/8, ::1, "localhost"); the reason when not.
QString checkAddress(const QUrl& url);

// The release a feed document names, checked against `publicKey` (32 raw
// bytes); the reason it was refused otherwise.
std::variant<Release, QString> read(const QByteArray& document, const QByteArray& publicKey,
                                    const QUrl& feedURL);

// The archive's statement, as signed.
QString archiveStatement(const Version& version, qint64 size, const QByteArray& sha256);

// Checks a downloaded archive of `size` bytes with digest `sha256` against
// the release; the reason when it does not match.
QString checkArchive(const Release& release, const QByteArray& publicKey, qint64 size,
                     const QByteArray& sha256);

// --- making feeds (the release tool and tests)

// The signature of an archive for `version`.
QByteArray signArchive(const QByteArray& privateKey, const Version& version, const QByteArray& archive);
// A feed for an archive at `url` (as written into the feed) with the given
// archive signature.
QByteArray makeFeed(const QByteArray& privateKey, const Version& version, const QString& url,
                    const QByteArray& archive, const QByteArray& archiveSignature);

}  // namespace qm::app::feed
