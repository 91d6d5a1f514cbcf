#pragma once

#include "AgentIo.h"
#include "core/KeyStoreStatus.h"
#include "core/SignalingPort.h"

#include <QString>

namespace qm::e2e {

struct AgentOptions {
  QString name;  // the device name to sign in with; the computer name when empty
  // Links gather candidates on every interface, as the application's do,
  // instead of on loopback alone: only for an agent inside a network
  // namespace of its test's own.
  bool network = false;
};

int runHost(const AgentOptions& options);
int runViewer(const AgentOptions& options);

// "ready", "connecting" or "stopped".
inline QString stateText(const SignalingPort::State& state) {
  switch (state.kind()) {
    case SignalingPort::State::Kind::Ready:
      return QStringLiteral("ready");
    case SignalingPort::State::Kind::Connecting:
      return QStringLiteral("connecting");
    case SignalingPort::State::Kind::Stopped:
      break;
  }
  return QStringLiteral("stopped");
}

// Reports the key store's state as "keyStore" events: "state" (loading,
// locked, no-keyring, keyring-at-next-login, ready, failed), "prompting"
// and "place" (unknown, keyring, files).
inline void reportKeyStore(KeyStoreStatus& keys) {
  auto report = [&keys] {
    static const char* const states[] = {"loading", "locked", "no-keyring", "keyring-at-next-login", "ready",
                                         "failed"};
    static const char* const places[] = {"unknown", "keyring", "files"};
    emitEvent("keyStore", {{"state", states[int(keys.state())]},
                           {"prompting", keys.prompting()},
                           {"place", places[int(keys.place())]}});
  };
  QObject::connect(&keys, &KeyStoreStatus::changed, report);
  report();
}

}  // namespace qm::e2e
