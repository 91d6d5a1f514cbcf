/*
 * Overloads gtest's PrintTo for the wire types; they stand in namespace qm so that
 * argument-dependent lookup finds them.
 */
#pragma once

// Readable gtest output for the wire types: each prints as its JSON text.

#include "core/ClientMessage.h"
#include "core/ControlMessage.h"
#include "core/Json.h"
#include "core/ServerMessage.h"
#include "core/SignalPayload.h"
#include "support/QtPrinters.h"

#include <optional>
#include <ostream>

namespace qm {

// Encoding a control message can fail, so a fixed text stands in for it.
inline void PrintTo(const ControlMessage& m, std::ostream* os) {
  *os << m.encode().value_or(QByteArray("<not encodable>")).toStdString();
}
inline void PrintTo(const InputEvent& e, std::ostream* os) {
  // Wrapped in an Input message, so the output shows that outer object too.
  PrintTo(ControlMessage(ControlMessage::Input{e}), os);
}
inline void PrintTo(const ServerMessage& m, std::ostream* os) {
  *os << m.encode().toStdString();
}
inline void PrintTo(const ClientMessage& m, std::ostream* os) {
  *os << m.encode().toStdString();
}
inline void PrintTo(const SignalPayload& p, std::ostream* os) {
  *os << json::compact(p.toJson()).toStdString();
}

}  // namespace qm
