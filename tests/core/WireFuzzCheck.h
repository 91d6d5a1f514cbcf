#pragma once

// The property every wire decoder must keep on any input, shared by the
// mutation test and the libFuzzer target: decoding never throws or crashes,
// and whatever decodes encodes again and decodes back to an equal value.

#include "core/ClientMessage.h"
#include "core/ControlMessage.h"
#include "core/Json.h"
#include "core/ServerMessage.h"
#include "core/SignalPayload.h"

#include <QByteArrayView>

#include <string>

namespace qm::test {

// Which decoders accepted the input.
struct WireFuzzHits {
  bool control = false;
  bool server = false;
  bool client = false;
  bool payload = false;
};

// Empty when the input keeps the property, else what broke.
inline std::string checkWireInput(QByteArrayView data, WireFuzzHits* hits = nullptr) {
  WireFuzzHits h;
  if (const auto m = ControlMessage::decode(data)) {
    h.control = true;
    const auto bytes = m->encode();
    if (!bytes) return "a decoded control message does not encode";
    if (ControlMessage::decode(*bytes) != m)
      return "control message changed in a round trip: " + bytes->toStdString();
    if (const auto* input = m->as<ControlMessage::Input>()) (void)input->event.isPlausible();
  }
  if (const auto m = ServerMessage::decode(data)) {
    h.server = true;
    const QByteArray bytes = m->encode();
    if (ServerMessage::decode(bytes) != m)
      return "server message changed in a round trip: " + bytes.toStdString();
  }
  if (const auto m = ClientMessage::decode(data)) {
    h.client = true;
    const QByteArray bytes = m->encode();
    if (ClientMessage::decode(bytes) != m)
      return "client message changed in a round trip: " + bytes.toStdString();
  }
  if (const auto object = json::parseObject(data)) {
    if (const auto p = SignalPayload::fromJson(*object)) {
      h.payload = true;
      if (SignalPayload::fromJson(p->toJson()) != p) return "signal payload changed in a round trip";
    }
  }
  if (hits) *hits = h;
  return {};
}

}  // namespace qm::test
