#include "core/Wire.h"

#include "core/Json.h"

#include <QJsonArray>

namespace qm {

namespace {

using L1 = QLatin1StringView;

std::optional<QString> string(const QJsonObject& o, L1 key) {
  const QJsonValue v = o.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<bool> boolean(const QJsonObject& o, L1 key) {
  const QJsonValue v = o.value(key);
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

std::optional<QStringList> stringList(const QJsonObject& o, L1 key) {
  const QJsonValue v = o.value(key);
  if (!v.isArray()) return std::nullopt;
  QStringList list;
  for (const QJsonValue& entry : v.toArray()) {
    if (!entry.isString()) return std::nullopt;
    list.push_back(entry.toString());
  }
  return list;
}

}  // namespace

std::optional<Wire> Wire::read(const QJsonObject& o) {
  const QJsonValue t = o.value(L1("t"));
  if (!t.isString()) return std::nullopt;
  Wire w;
  w.t = t.toString();
  w.nonce = string(o, L1("nonce"));
  w.id = string(o, L1("id"));
  w.code = string(o, L1("code"));
  w.lookup = string(o, L1("lookup"));
  w.request = string(o, L1("request"));
  w.from = string(o, L1("from"));
  w.pub = string(o, L1("pub"));
  w.name = string(o, L1("name"));
  w.platform = string(o, L1("platform"));
  w.proof = string(o, L1("proof"));
  w.session = string(o, L1("session"));
  w.sig = string(o, L1("sig"));
  w.reason = string(o, L1("reason"));
  w.invite = string(o, L1("invite"));
  w.eph = string(o, L1("eph"));
  w.box = string(o, L1("box"));
  w.viewer = string(o, L1("viewer"));
  w.host = string(o, L1("host"));
  w.about = string(o, L1("about"));
  w.online = boolean(o, L1("online"));
  w.allow = boolean(o, L1("allow"));
  w.lastSeen = json::number(o.value(L1("lastSeen")));
  w.ts = json::integer64(o.value(L1("ts")));
  w.expires = json::integer64(o.value(L1("expires")));
  w.iceServers = IceServerConfig::listFromJson(o.value(L1("iceServers")));
  w.payload = SignalPayload::fromJson(o.value(L1("payload")));
  w.role = string(o, L1("role"));
  w.viewers = stringList(o, L1("viewers"));
  w.hosts = stringList(o, L1("hosts"));
  return w;
}

std::optional<Wire> Wire::read(QByteArrayView bytes) {
  const auto object = json::parseObject(bytes);
  if (!object) return std::nullopt;
  return read(*object);
}

}  // namespace qm
