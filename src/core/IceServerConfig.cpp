/*
 * Converts ICE server entries between JSON and IceServerConfig. Reading is strict about types: a
 * wrong one makes the entry none, and one such entry makes the whole list none. Writing leaves out
 * absent optional fields.
 */
#include "core/IceServerConfig.h"

#include "core/Json.h"

namespace qm {

namespace {
using L1 = QLatin1StringView;

// A string, or absent for missing and null; false when of another type.
bool optionalString(const QJsonObject& o, L1 key, std::optional<QString>& out) {
  const QJsonValue v = o.value(key);
  // `out` stays untouched here, so the caller's fresh config keeps the field absent while the
  // result still counts as success.
  if (v.isUndefined() || v.isNull()) return true;
  if (!v.isString()) return false;
  out = v.toString();
  return true;
}
}  // namespace

QJsonObject IceServerConfig::toJson() const {
  QJsonObject o{{"urls", QJsonArray::fromStringList(urls)}};
  // The test is for presence, not content: an empty string is still written.
  if (username) o.insert(L1("username"), *username);
  if (credential) o.insert(L1("credential"), *credential);
  return o;
}

std::optional<IceServerConfig> IceServerConfig::fromJson(const QJsonValue& value) {
  if (!value.isObject()) return std::nullopt;
  const QJsonObject o = value.toObject();
  std::optional<QStringList> urls = json::stringList(o.value(L1("urls")));
  if (!urls) return std::nullopt;
  IceServerConfig config;
  config.urls = std::move(*urls);
  if (!optionalString(o, L1("username"), config.username)) return std::nullopt;
  if (!optionalString(o, L1("credential"), config.credential)) return std::nullopt;
  return config;
}

std::optional<QList<IceServerConfig>> IceServerConfig::listFromJson(const QJsonValue& value) {
  if (!value.isArray()) return std::nullopt;
  const QJsonArray array = value.toArray();
  QList<IceServerConfig> list;
  list.reserve(array.size());
  for (const QJsonValue& entry : array) {
    auto config = fromJson(entry);
    // Refusing the whole list keeps a caller from taking a partly read list for the complete one.
    if (!config) return std::nullopt;
    list.push_back(std::move(*config));
  }
  return list;
}

QJsonArray IceServerConfig::listToJson(const QList<IceServerConfig>& servers) {
  QJsonArray array;
  for (const IceServerConfig& s : servers) array.push_back(s.toJson());
  return array;
}

}  // namespace qm
