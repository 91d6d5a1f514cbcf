/*
 * Keeps lists of ids per account in memory and mirrors them to one compact JSON file, an object of
 * string arrays. The constructor reads the file once; after that, each change that alters the
 * lists rewrites it whole through save(). No account is left with an empty list, so an empty hash
 * means there is nothing to record.
 */
#include "core/ForgottenDevices.h"

#include "core/Json.h"
#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

namespace qm {

ForgottenDevices::ForgottenDevices(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (!file.exists()) return;
  std::optional<QJsonObject> object;
  if (file.open(QIODevice::ReadOnly)) object = json::parseObject(file.readAll());
  if (!object) {
    log::rtc(QStringLiteral("the record of forgotten devices could not be read: ") + path_);
    return;
  }
  for (auto it = object->constBegin(); it != object->constEnd(); ++it) {
    QStringList ids;
    // A value that is not an array reads as an empty one, so its account is skipped.
    for (const QJsonValue& value : it.value().toArray())
      if (value.isString()) ids.append(value.toString());
    if (!ids.isEmpty()) ids_.insert(it.key(), ids);
  }
}

QString ForgottenDevices::besideSettings(const QString& settingsFile) {
  const QFileInfo settings(settingsFile);
  // Only the last suffix goes: "a.b.ini" gives "a.b.forgotten".
  return settings.dir().filePath(settings.completeBaseName() + QStringLiteral(".forgotten"));
}

void ForgottenDevices::add(const QString& account, const QString& id) {
  QStringList& ids = ids_[account];
  if (ids.contains(id)) return;
  ids.append(id);
  save();
}

void ForgottenDevices::remove(const QString& account, const QString& id) {
  // The contains() test comes first because operator[] would insert an empty list for an unknown
  // account.
  if (!ids_.contains(account) || !ids_[account].removeAll(id)) return;
  if (ids_[account].isEmpty()) ids_.remove(account);
  save();
}

void ForgottenDevices::clear(const QString& account) {
  if (ids_.remove(account)) save();
}

void ForgottenDevices::save() {
  if (ids_.isEmpty()) {
    // remove() also fails when there was no file, so only one that still exists is logged.
    if (!QFile::remove(path_) && QFile::exists(path_))
      log::rtc(QStringLiteral("the record of forgotten devices could not be removed: ") + path_);
    return;
  }
  QJsonObject object;
  for (auto it = ids_.constBegin(); it != ids_.constEnd(); ++it)
    object.insert(it.key(), QJsonArray::fromStringList(it.value()));
  QDir().mkpath(QFileInfo(path_).absolutePath());
  // QSaveFile replaces the old file only at commit(), so a failed write leaves the previous
  // record.
  QSaveFile file(path_);
  const bool saved = file.open(QIODevice::WriteOnly) &&
                     file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) >= 0 && file.commit();
  if (!saved)
    log::rtc(QStringLiteral("the record of forgotten devices could not be written: %1: %2")
                 .arg(path_, file.errorString()));
}

}  // namespace qm
