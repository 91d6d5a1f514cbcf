/*
 * Turns a signaling message into a flat record in two stages: the bytes are parsed to a JSON
 * object, then each known key is converted separately. Only the type key can reject the whole
 * record; deciding which other keys a message needs is left to the code that builds one from it.
 */
#include "core/Wire.h"

#include "core/Json.h"

namespace qm {

namespace {
using L1 = QLatin1StringView;
}  // namespace

std::optional<Wire> Wire::read(const QJsonObject& o) {
  const QJsonValue t = o.value(L1("t"));
  // A missing key reads as Undefined, which is no string either, so one test covers both cases. An
  // empty string passes.
  if (!t.isString()) return std::nullopt;
  Wire w;
  w.t = t.toString();
  w.nonce = json::string(o.value(L1("nonce")));
  w.id = json::string(o.value(L1("id")));
  w.code = json::string(o.value(L1("code")));
  w.lookup = json::string(o.value(L1("lookup")));
  w.request = json::string(o.value(L1("request")));
  w.from = json::string(o.value(L1("from")));
  w.pub = json::string(o.value(L1("pub")));
  w.name = json::string(o.value(L1("name")));
  w.platform = json::string(o.value(L1("platform")));
  w.proof = json::string(o.value(L1("proof")));
  w.session = json::string(o.value(L1("session")));
  w.sig = json::string(o.value(L1("sig")));
  w.reason = json::string(o.value(L1("reason")));
  w.invite = json::string(o.value(L1("invite")));
  w.eph = json::string(o.value(L1("eph")));
  w.box = json::string(o.value(L1("box")));
  w.viewer = json::string(o.value(L1("viewer")));
  w.host = json::string(o.value(L1("host")));
  w.about = json::string(o.value(L1("about")));
  w.online = json::boolean(o.value(L1("online")));
  w.allow = json::boolean(o.value(L1("allow")));
  w.lastSeen = json::number(o.value(L1("lastSeen")));
  // Unlike lastSeen, these two go into signed statements as decimal integers, so a fraction must
  // not get through.
  w.ts = json::integer64(o.value(L1("ts")));
  w.expires = json::integer64(o.value(L1("expires")));
  w.iceServers = IceServerConfig::listFromJson(o.value(L1("iceServers")));
  w.payload = SignalPayload::fromJson(o.value(L1("payload")));
  w.role = json::string(o.value(L1("role")));
  w.viewers = json::stringList(o.value(L1("viewers")));
  w.hosts = json::stringList(o.value(L1("hosts")));
  return w;
}

std::optional<Wire> Wire::read(QByteArrayView bytes) {
  const auto object = json::parseObject(bytes);
  if (!object) return std::nullopt;
  return read(*object);
}

}  // namespace qm
