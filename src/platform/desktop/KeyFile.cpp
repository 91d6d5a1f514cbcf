/*
 * Parses key files into a table of groups, lays one table over another and looks values up. A
 * missing key gives an absent value, a key with nothing after "=" an empty string, and callers
 * rely on that difference.
 */
#include "platform/desktop/KeyFile.h"

#include <QFile>
#include <QStringList>

namespace qm::desktop {

KeyFile KeyFile::read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // Configuration files are small; a huge one is no configuration file.
  constexpr qint64 kLimit = 1 << 20;
  return parse(QString::fromUtf8(file.read(kLimit)));
}

KeyFile KeyFile::parse(const QString& text) {
  KeyFile out;
  QString group;
  bool inGroup = false;
  for (QStringView line : QStringView(text).split(u'\n')) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';')) continue;
    if (line.startsWith(u'[')) {
      const qsizetype end = line.indexOf(u']');
      // "[a]" has its bracket at 2 and opens a group; "[]" gives 1 and an unclosed "[a" gives -1.
      // After either of those, keys are skipped until the next proper header, so they cannot land
      // in the group before.
      inGroup = end > 1;
      group = inGroup ? line.mid(1, end - 1).toString() : QString();
      // Creates the group even if no key follows, so that hasGroup() finds it.
      if (inGroup) out.groups_[group];
      continue;
    }
    const qsizetype eq = line.indexOf(u'=');
    // The first "=" splits the line, so "Exec=a --b=c" keeps "a --b=c" as its value. Position 0
    // would mean an empty key.
    if (!inGroup || eq <= 0) continue;
    out.groups_[group][line.left(eq).trimmed().toString()] = line.mid(eq + 1).trimmed().toString();
  }
  return out;
}

void KeyFile::merge(const KeyFile& later) {
  for (auto g = later.groups_.begin(); g != later.groups_.end(); ++g)
    for (auto k = g.value().begin(); k != g.value().end(); ++k) groups_[g.key()][k.key()] = k.value();
}

std::optional<QString> KeyFile::value(const QString& group, const QString& key) const {
  auto g = groups_.find(group);
  if (g == groups_.end()) return std::nullopt;
  auto k = g.value().find(key);
  if (k == g.value().end()) return std::nullopt;
  return k.value();
}

std::optional<bool> keyFileBool(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  if (value->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || *value == QLatin1String("1"))
    return true;
  if (value->compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || *value == QLatin1String("0"))
    return false;
  return std::nullopt;
}

}  // namespace qm::desktop
