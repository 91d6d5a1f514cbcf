#pragma once

#include <QDateTime>
#include <QSettings>
#include <QString>

#include <memory>
#include <optional>

namespace qm {

// The user's settings: one INI file under the XDG configuration directory.
// Values are read strictly, since a file written by hand or by an older
// version may hold anything: a key whose value is not of the asked type reads
// as absent, and callers apply their own default. Main thread only.
class Settings {
 public:
  // The file at `filePath`; by default "<XDG config>/<application id>.conf".
  explicit Settings(const QString& filePath = defaultPath());
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  static QString defaultPath();
  // The file, for messages that tell the user where a setting lives.
  QString fileName() const;

  // True or false only when the value is a Boolean or the exact text "true"
  // or "false" (the form in which the file keeps Booleans).
  std::optional<bool> boolValue(const QString& key) const;
  void setBool(const QString& key, bool value);
  // A finite number, stored as its shortest exact text; whole and fractional
  // texts both read back ("1", "0.25"), anything else is absent.
  std::optional<double> numberValue(const QString& key) const;
  void setNumber(const QString& key, double value);
  // A point in time, stored as whole milliseconds since 1970 (never as a
  // serialised date object, which other versions could not read).
  std::optional<QDateTime> dateValue(const QString& key) const;
  void setDate(const QString& key, const QDateTime& value);
  // A text. A value the file holds as a list (an unquoted comma) is not a
  // text and reads as absent.
  std::optional<QString> stringValue(const QString& key) const;
  void setString(const QString& key, const QString& value);
  // Whether the file holds the key at all, whatever its value.
  bool contains(const QString& key) const;
  void remove(const QString& key);
  // Writes pending changes to the file now (they are also written later by
  // themselves).
  void sync();

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace qm
