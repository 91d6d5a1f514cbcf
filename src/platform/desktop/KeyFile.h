#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace qm::desktop {

// The "[group]" and "key=value" files in which desktops and display managers
// keep their settings (desktop entries, GDM, LightDM, SDDM). Lines that start
// with "#" or ";" are comments; white space around keys and values is
// dropped; a key given twice keeps its last value. Values are taken as they
// stand (no escapes decoded): the keys read here hold plain words and names.
class KeyFile {
 public:
  // An unreadable file reads as empty.
  static KeyFile read(const QString& path);
  static KeyFile parse(const QString& text);

  // Adds `later` on top: its values replace those of the same group and key,
  // as a configuration file read after another does.
  void merge(const KeyFile& later);

  std::optional<QString> value(const QString& group, const QString& key) const;
  bool hasGroup(const QString& group) const { return groups_.contains(group); }

 private:
  QHash<QString, QHash<QString, QString>> groups_;
};

// A Boolean as these files write it: "true"/"false" or "1"/"0", in any
// letter case; anything else is absent.
std::optional<bool> keyFileBool(const std::optional<QString>& value);

}  // namespace qm::desktop
