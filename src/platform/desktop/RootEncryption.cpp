#include "platform/desktop/RootEncryption.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace qm::desktop {

namespace {

// Device-mapper stacks are shallow (LVM on LUKS on a partition); anything
// deeper is a loop in a broken tree.
constexpr int kMaxDepth = 16;

// "\040" and the like, as the mount table writes spaces in paths.
QString unescapeOctal(const QString& s) {
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'\\' && i + 3 < s.size()) {
      bool ok = false;
      const int code = s.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        out += QChar(code);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct RootMount {
  QString majorMinor;
  QString source;
};

std::optional<RootMount> rootMount(const QString& mountInfo) {
  QFile file(mountInfo);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  std::optional<RootMount> found;
  // The last mount on "/" is the one in effect.
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QStringList f = QString::fromUtf8(raw).split(u' ', Qt::SkipEmptyParts);
    const qsizetype dash = f.indexOf(QStringLiteral("-"));
    if (f.size() < 5 || dash < 6 || dash + 2 >= f.size() || f[4] != QLatin1String("/")) continue;
    found = RootMount{f[2], unescapeOctal(f[dash + 2])};
  }
  return found;
}

bool isCrypt(const QDir& device) {
  QFile uuid(device.filePath(QStringLiteral("dm/uuid")));
  return uuid.open(QIODevice::ReadOnly) && uuid.readLine(256).startsWith("CRYPT-");
}

bool cryptBelow(const QDir& sys, const QDir& device, int depth, QSet<QString>& seen) {
  const QString id = device.canonicalPath();
  if (depth > kMaxDepth || seen.contains(id)) return false;
  seen.insert(id);
  if (isCrypt(device)) return true;
  const QDir slaves(device.filePath(QStringLiteral("slaves")));
  for (const QString& name : slaves.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name))
    if (cryptBelow(sys, QDir(sys.filePath(QStringLiteral("class/block/") + name)), depth + 1, seen))
      return true;
  return false;
}

}  // namespace

std::optional<bool> rootOnDmCrypt(const QString& mountInfo, const QString& sysRoot) {
  const auto root = rootMount(mountInfo);
  if (!root) return std::nullopt;
  const QDir sys(sysRoot);
  QDir device(sys.filePath(QStringLiteral("dev/block/") + root->majorMinor));
  // File systems such as btrfs report an anonymous device number (major 0):
  // the mount's source names the block device instead.
  if (root->majorMinor.startsWith(QLatin1String("0:")) || !device.exists()) {
    if (!QDir::isAbsolutePath(root->source)) return std::nullopt;
    const QString name = QFileInfo(QFileInfo(root->source).canonicalFilePath()).fileName();
    if (name.isEmpty()) return std::nullopt;
    device = QDir(sys.filePath(QStringLiteral("class/block/") + name));
  }
  if (!device.exists()) return std::nullopt;
  QSet<QString> seen;
  return cryptBelow(sys, device, 0, seen);
}

}  // namespace qm::desktop
