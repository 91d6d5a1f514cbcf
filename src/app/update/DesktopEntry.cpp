/*
 * Builds the menu entry that starts the program from its application folder and writes it for the
 * current user. Installing reads a template and an icon from that folder, passes them through the
 * line-by-line rewrite, and saves the result under the user's applications location. The rewrite
 * touches no disk: it copies the template's lines, replaces the keys that hold paths, then adds
 * those the main group lacks.
 */
#include "app/update/DesktopEntry.h"

#include "core/AppConfig.h"
#include "platform/desktop/DesktopEntryText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace qm::app::desktop {
namespace {

// The program's own token at the start of an Exec value, and what follows it.
std::pair<QString, QString> splitExec(const QString& value) {
  // The rest keeps its leading space, so the caller can append it directly: "app --show" splits at
  // index 3 into "app" and " --show".
  const QString trimmed = value.trimmed();
  if (trimmed.startsWith(u'"')) return {trimmed, QString()};  // a quoted program: keep no arguments
  const qsizetype space = trimmed.indexOf(u' ');
  if (space < 0) return {trimmed, QString()};
  return {trimmed.left(space), trimmed.mid(space)};
}

}  // namespace

// Goes through the template once, with `group` naming the section the current line is in. TryExec
// and Icon are replaced only in the main group, while Exec is replaced in every group.
std::optional<QString> entryFor(const QString& templateText, const AppFolder& folder, const QString& iconPath) {
  QStringList lines = templateText.split(u'\n');
  // Text ending in a newline splits into a last empty piece. Dropping it keeps added keys off a
  // blank line and the final newline from doubling; an empty template becomes an empty list.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // Without its main group a template is no entry: a minimal one replaces it.
  if (!lines.contains(QStringLiteral("[Desktop Entry]"))) {
    lines = {"[Desktop Entry]", "Type=Application", "Name=Quillomere", "Terminal=false"};
  }
  const auto execProgram = qm::desktop::execValue({folder.executable});
  if (!execProgram) return std::nullopt;
  const QString& exec = *execProgram;
  QString group;
  bool sawExec = false, sawIcon = false;
  qsizetype mainEnd = -1;
  QStringList out;
  for (const QString& line : lines) {
    if (line.startsWith(u'[')) {
      // A new header closes the main group, so this index is where keys still missing from it can
      // be inserted.
      if (group == QLatin1String("[Desktop Entry]")) mainEnd = out.size();
      group = line.trimmed();
      out << line;
      continue;
    }
    const bool inMain = group == QLatin1String("[Desktop Entry]");
    const QString key = line.section(u'=', 0, 0).trimmed();
    // Every Exec starts the program, the actions' ones included.
    if (key == QLatin1String("Exec")) {
      out << QStringLiteral("Exec=") + exec + splitExec(line.section(u'=', 1)).second;
      // An Exec in an action group doesn't count, since the main group needs its own.
      sawExec = sawExec || inMain;
    } else if (inMain && key == QLatin1String("TryExec")) {
      out << QStringLiteral("TryExec=") + qm::desktop::escapeString(folder.executable);
    } else if (inMain && key == QLatin1String("Icon")) {
      out << (iconPath.isEmpty() ? line : QStringLiteral("Icon=") + qm::desktop::escapeString(iconPath));
      sawIcon = true;
    } else {
      out << line;
    }
  }
  // When the main group is the last one, no later header has set its end.
  if (group == QLatin1String("[Desktop Entry]")) mainEnd = out.size();
  QStringList missing;
  if (!sawExec) missing << QStringLiteral("Exec=") + exec;
  if (!sawIcon && !iconPath.isEmpty()) missing << QStringLiteral("Icon=") + qm::desktop::escapeString(iconPath);
  // Moving the index along with each insertion keeps Exec ahead of Icon.
  for (const QString& line : missing) out.insert(mainEnd++, line);
  return out.join(u'\n') + u'\n';
}

QString userEntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + u'/' + applicationId() +
         QStringLiteral(".desktop");
}

bool install(const AppFolder& folder, QString* error) {
  const QDir dir(folder.path);
  QString templateText;
  QFile shipped(dir.filePath(applicationId() + QStringLiteral(".desktop")));
  // If the file can't be opened, the text stays empty and the minimal entry is used.
  if (shipped.open(QIODevice::ReadOnly)) templateText = QString::fromUtf8(shipped.read(64 * 1024));
  QString icon;
  for (const char* suffix : {".svg", ".png"}) {
    const QString candidate = dir.filePath(applicationId() + QLatin1String(suffix));
    if (QFileInfo(candidate).isFile()) {
      icon = candidate;
      break;
    }
  }
  const QString path = userEntryPath();
  QDir().mkpath(QFileInfo(path).absolutePath());
  const auto entry = entryFor(templateText, folder, icon);
  if (!entry) {
    if (error) *error = QStringLiteral("the program's path cannot be written into a desktop entry");
    return false;
  }
  // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed write
  // leaves the previous entry whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(entry->toUtf8()) < 0 ||
      !file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace qm::app::desktop
