#include "core/Settings.h"

#include "core/AppConfig.h"

#include <QMetaType>
#include <QStandardPaths>

namespace qm {

Settings::Settings(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

Settings::~Settings() = default;

QString Settings::defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + applicationId() +
         ".conf";
}

std::optional<bool> Settings::boolValue(const QString& key) const {
  const QVariant v = settings_->value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::QString) {
    const QString s = v.toString();
    if (s == QLatin1String("true")) return true;
    if (s == QLatin1String("false")) return false;
  }
  return std::nullopt;
}

void Settings::setBool(const QString& key, bool value) {
  settings_->setValue(key, value);
}

void Settings::remove(const QString& key) {
  settings_->remove(key);
}

void Settings::sync() {
  settings_->sync();
}

}  // namespace qm
