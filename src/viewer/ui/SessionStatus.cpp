/*
 * Maps the connection's phase and four flags to what the overlay shows, afresh on each call and
 * with nothing remembered. A flag counts only in the phase that reads it.
 */
#include "viewer/ui/SessionStatus.h"

#include <QCoreApplication>

namespace qm {
namespace {

QString tr(const char* text) {
  return QCoreApplication::translate("SessionStatus", text);
}

SessionStatus shown(const QString& text, bool captureShortcuts = false) {
  return {true, text, false, false, captureShortcuts};
}

}  // namespace

SessionStatus SessionStatus::of(const std::optional<ViewerService::Connection>& connection,
                                bool captureBlocked, bool linkInterrupted, bool serverUnreachable,
                                bool hostPaired) {
  using Kind = ViewerService::ConnectionPhase::Kind;
  if (!connection) return {};
  const auto& phase = connection->phase;
  switch (phase.kind) {
    case Kind::requesting:
      // Being offline is named only while the connection has no session id; after that the waiting
      // text stays.
      if (connection->session.isEmpty() && serverUnreachable) return shown(tr("No internet connection"));
      return shown(tr("Waiting for the computer\u2026"));
    case Kind::negotiating:
      return shown(tr("Connecting\u2026"));
    case Kind::connected:
      // Tested before `captureBlocked`: with both set the text is "Reconnecting…" and shortcuts
      // stay off.
      if (linkInterrupted) return shown(tr("Reconnecting\u2026"));
      if (captureBlocked)
        return shown(tr("The computer is waiting for someone there to allow screen recording again."), true);
      return {false, std::nullopt, std::nullopt, false, true};
    case Kind::ended:
      return {true, phase.text, true, true, false, hostPaired};
  }
  return {};
}

}  // namespace qm
