#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace qm {

// The devices the user forgot while the key store may not have taken the
// shorter list yet: their ids only, per paired list (named by its account),
// in a small file beside the settings. A forget stands from the moment it is
// made: when the program ends before the store takes the list (a locked
// keyring, a full disk), the next start removes the device again, until the
// store has the list without it.
//
//   ForgottenDevices forgotten(ForgottenDevices::besideSettings(settings.fileName()));
//   forgotten.add(account, id);                              // written at once
//   for (const QString& id : forgotten.ids(account)) ...     // at start: remove it
//   forgotten.clear(account);                                // the store has the list
//
// Main thread.
class ForgottenDevices {
 public:
  // Reads the file at `path`; none is an empty record.
  explicit ForgottenDevices(QString path);
  ForgottenDevices(const ForgottenDevices&) = delete;
  ForgottenDevices& operator=(const ForgottenDevices&) = delete;

  // "<settings file's name without its suffix>.forgotten", in its folder.
  static QString besideSettings(const QString& settingsFile);

  QStringList ids(const QString& account) const { return ids_.value(account); }
  // Each writes the file at once (a record without ids is removed), and
  // says in the log when it could not.
  void add(const QString& account, const QString& id);
  void remove(const QString& account, const QString& id);
  void clear(const QString& account);

 private:
  void save();

  const QString path_;
  QHash<QString, QStringList> ids_;
};

}  // namespace qm
