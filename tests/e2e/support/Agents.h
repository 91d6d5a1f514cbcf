#pragma once

#include "core/SignalingPort.h"

#include <QString>

namespace qm::e2e {

struct AgentOptions {
  QString name;  // the device name to sign in with; the computer name when empty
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

}  // namespace qm::e2e
