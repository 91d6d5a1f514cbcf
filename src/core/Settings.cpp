/*
 * Reads and writes typed values in one INI file through QSettings. An INI file keeps text, so a
 * value set in this run may come back in its own type while the same value loaded from the file
 * comes back as a string; the readers therefore check the variant's type and parse strings
 * themselves. Whatever does not fit gives nullopt, which leaves the default to the caller.
 */
#include "core/Settings.h"

#include "core/AppConfig.h"

#include <QMetaType>
#include <QStandardPaths>

#include <cmath>

namespace qm {

Settings::Settings(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

Settings::~Settings() = default;

QString Settings::defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + applicationId() +
         ".conf";
}

QString Settings::fileName() const {
  return settings_->fileName();
}

std::optional<bool> Settings::boolValue(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::QString) {
    const QString s = v.toString();
    // Exact comparison, because QVariant's own conversion would turn nearly any non-empty text,
    // such as "yes", into true.
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

void Settings::setBool(const QString& key, bool value) {
  settings_->setValue(key, value);
}

std::optional<double> Settings::numberValue(const QString& key) const {
  const QVariant v = settings_->value(key);
  bool ok = false;
  double d = 0;
  // Any other type leaves ok false, so a Boolean or a list ends as absent instead of being
  // converted to a number.
  if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) {
    d = v.toDouble(&ok);
  } else if (v.typeId() == QMetaType::QString) {
    d = v.toString().toDouble(&ok);
  }
  if (!ok || !std::isfinite(d)) return std::nullopt;
  return d;
}

void Settings::setNumber(const QString& key, double value) {
  // A value that numberValue() would refuse is not written; the key keeps what it had.
  if (!std::isfinite(value)) return;
  // Seventeen significant digits let every finite double read back equal; 0.25 is still written as
  // "0.25".
  settings_->setValue(key, QString::number(value, 'g', 17));
}

std::optional<QDateTime> Settings::dateValue(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (v.typeId() != QMetaType::QString && v.typeId() != QMetaType::LongLong) return std::nullopt;
  bool ok = false;
  // Only whole milliseconds parse: "1500" gives 1.5 seconds after the epoch, in UTC, while
  // "1500.5" is absent.
  const qint64 ms = v.typeId() == QMetaType::LongLong ? v.toLongLong(&ok) : v.toString().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

void Settings::setDate(const QString& key, const QDateTime& value) {
  settings_->setValue(key, QString::number(value.toMSecsSinceEpoch()));
}

std::optional<QString> Settings::stringValue(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

void Settings::setString(const QString& key, const QString& value) {
  settings_->setValue(key, value);
}

bool Settings::contains(const QString& key) const {
  return settings_->contains(key);
}

void Settings::remove(const QString& key) {
  settings_->remove(key);
}

void Settings::sync() {
  settings_->sync();
}

}  // namespace qm
