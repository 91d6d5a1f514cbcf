#pragma once

#include "viewer/ViewerService.h"

#include <QString>

#include <optional>

namespace qm::invite_view {

// What the invitation sheet shows. It keeps no state of its own: everything
// follows from the service's invitation, counted only when it is for the
// sheet's host.

// The invitation the sheet for `hostID` shows: the service's, when it is for
// that host, else none.
std::optional<ViewerService::Invite> sheetInvite(const std::optional<ViewerService::Invite>& invite,
                                                 const QString& hostID);

enum class Body {
  progress,   // none yet, or asking the host for a code
  finishing,  // allowed; the host is finishing the pairing
  added,      // the new device was paired
  ended,      // over, with the sentence why and "Try again"
  question,   // a new device asks to be allowed
  code,       // the code as QR and text, with its countdown
  empty,      // ready without a code (does not arise from the service)
};
Body body(const std::optional<ViewerService::Invite>& invite);

// Space above and below the body.
int bodyMargin(Body body);

// The invitation is over: the bottom button reads "Done" rather than "Cancel".
bool isOver(const std::optional<ViewerService::Invite>& invite);

// Coming on screen, the sheet starts a new invitation unless one for its host
// is still running.
bool startsOnAppear(const std::optional<ViewerService::Invite>& invite);

// The time left until `expiresMs` as "m:ss": whole seconds, halves away from
// zero, never below 0:00.
QString countdown(qint64 nowMs, qint64 expiresMs);

// The symbol for the asking device's platform.
QString platformSymbol(const QString& platform);

}  // namespace qm::invite_view
