// quillomere-update-feed: makes the release key and the signed update feed.
//
//   quillomere-update-feed new-key <private key file>
//       Writes a new Ed25519 private key (base64, mode 0600) and prints its
//       public half, the value the program pins ("updatePublicKey").
//   quillomere-update-feed public-key <private key file>
//       Prints the public half of a private key.
//   quillomere-update-feed sign <private key file> <version> <archive> <url>
//       Prints the feed for <archive> as release <version>, downloadable at
//       <url> (absolute, or relative to the feed's own address).
#include "app/update/UpdateFeed.h"
#include "core/Base64.h"
#include "core/Crypto.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

using namespace qm;

namespace {

int fail(const QString& message) {
  std::fprintf(stderr, "quillomere-update-feed: %s\n", qPrintable(message));
  return 1;
}

std::optional<QByteArray> readKey(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const auto key = base64::decode(f.readAll().trimmed());
  if (!key || key->size() != crypto::kEd25519KeySize) return std::nullopt;
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString command = args.value(1);
  if (command == "new-key" && args.size() == 3) {
    const auto key = crypto::ed25519NewPrivateKey();
    if (!key) return fail("no key could be made");
    QSaveFile f(args[2]);
    if (!f.open(QIODevice::WriteOnly)) return fail(f.errorString());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    f.write(base64::encode(*key).toLatin1() + '\n');
    if (!f.commit()) return fail(f.errorString());
    std::printf("%s\n", qPrintable(base64::encode(*crypto::ed25519PublicKey(*key))));
    return 0;
  }
  if (command == "public-key" && args.size() == 3) {
    const auto key = readKey(args[2]);
    if (!key) return fail("not a private key: " + args[2]);
    std::printf("%s\n", qPrintable(base64::encode(*crypto::ed25519PublicKey(*key))));
    return 0;
  }
  if (command == "sign" && args.size() == 6) {
    const auto key = readKey(args[2]);
    if (!key) return fail("not a private key: " + args[2]);
    const auto version = app::Version::parse(args[3]);
    if (!version) return fail("not a version: " + args[3]);
    QFile archive(args[4]);
    if (!archive.open(QIODevice::ReadOnly)) return fail(archive.errorString());
    const QByteArray bytes = archive.readAll();
    const QByteArray document =
        app::feed::makeFeed(*key, *version, args[5], bytes, app::feed::signArchive(*key, *version, bytes));
    std::fwrite(document.constData(), 1, size_t(document.size()), stdout);
    return 0;
  }
  return fail("usage: new-key <file> | public-key <file> | sign <key file> <version> <archive> <url>");
}
