#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace qm::desktop {

// The login item on a Linux desktop: an XDG autostart entry,
// "<config home>/autostart/<application id>.desktop", that starts the
// program with the argument that marks a login launch. Every call reads or
// writes the file afresh; nothing is cached.
class AutostartEntry {
 public:
  // The argument with which the entry starts the program.
  static constexpr const char* kLoginArgument = "--login";

  // `configHome`: the XDG configuration directory ($XDG_CONFIG_HOME, else
  // ~/.config); `program`: the absolute path of the executable to start.
  AutostartEntry(QString configHome, QString applicationId, QString program);

  // The configuration directory of this user by the XDG rules.
  static QString defaultConfigHome();

  QString path() const;

  // The entry exists, the desktop will run it (not marked hidden, not
  // switched off with X-GNOME-Autostart-enabled) and it starts this program
  // with the login argument.
  bool enabled() const;
  // Writes the entry (replacing any earlier one, atomically) or removes it.
  // On failure, the reason; none on success.
  std::optional<QString> enable() const;
  std::optional<QString> disable() const;
  // Points an enabled entry at the copy of the program at `program` (the
  // program moved there); an entry that is off or starts some other program
  // stays as it is. On failure, the reason; none otherwise.
  std::optional<QString> moveTo(const QString& program) const;

 private:
  QString configHome_;
  QString applicationId_;
  QString program_;
};

}  // namespace qm::desktop
