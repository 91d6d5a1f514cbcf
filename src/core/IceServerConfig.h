#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qm {

// One ICE server as the signaling service supplies it:
//   {"urls":["turn:..."],"username":"u","credential":"c"}
struct IceServerConfig {
  QStringList urls;
  std::optional<QString> username;
  std::optional<QString> credential;

  // "urls" always; "username" and "credential" only when present.
  QJsonObject toJson() const;

  // None when malformed: not an object, "urls" missing or not an array of
  // strings (a single string in its place included), "username" or
  // "credential" present with a non-string value. Null reads as absent;
  // other keys are ignored.
  static std::optional<IceServerConfig> fromJson(const QJsonValue& value);

  // A whole list: none when `value` is not an array or any entry is malformed.
  static std::optional<QList<IceServerConfig>> listFromJson(const QJsonValue& value);
  static QJsonArray listToJson(const QList<IceServerConfig>& servers);

  friend bool operator==(const IceServerConfig&, const IceServerConfig&) = default;
};

}  // namespace qm
