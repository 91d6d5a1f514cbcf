/*
 * Derives what the invitation sheet shows from the service's invitation, with pure functions that
 * keep nothing between calls. The invitation is first filtered by host in sheetInvite(); the
 * result then decides the body, the bottom button's text and whether a new invitation starts. An
 * absent invitation is valid input to them all.
 */
#include "viewer/ui/InviteViewModel.h"

#include <algorithm>
#include <cmath>

namespace qm::invite_view {

using Kind = ViewerService::Invite::Status::Kind;

std::optional<ViewerService::Invite> sheetInvite(const std::optional<ViewerService::Invite>& invite,
                                                 const QString& hostID) {
  if (!invite || invite->host.id != hostID) return std::nullopt;
  return invite;
}

Body body(const std::optional<ViewerService::Invite>& invite) {
  if (!invite) return Body::progress;
  switch (invite->status.kind) {
    case Kind::requesting:
      return Body::progress;
    case Kind::finishing:
      return Body::finishing;
    case Kind::added:
      return Body::added;
    case Kind::ended:
      return Body::ended;
    case Kind::ready:
      // A device's question goes before the code, so the code disappears while a request waits for
      // its answer.
      if (invite->ask) return Body::question;
      return invite->code ? Body::code : Body::empty;
  }
  return Body::empty;
}

int bodyMargin(Body body) {
  switch (body) {
    case Body::progress:
    case Body::finishing:
      return 40;
    case Body::added:
    case Body::ended:
      return 24;
    case Body::question:
      return 12;
    case Body::code:
    case Body::empty:
      return 0;
  }
  return 0;
}

bool isOver(const std::optional<ViewerService::Invite>& invite) {
  return invite && (invite->status.is(Kind::added) || invite->status.is(Kind::ended));
}

bool startsOnAppear(const std::optional<ViewerService::Invite>& invite) {
  return !invite || isOver(invite);
}

QString countdown(qint64 nowMs, qint64 expiresMs) {
  // A moment already past counts as 0, so the text never turns negative.
  const double left = std::max(0.0, double(expiresMs - nowMs) / 1000.0);
  // With 89500 ms left, 89.5 rounds to 90 and gives "1:30"; 61400 ms gives "1:01". Minutes don't
  // roll over into hours: 3600 seconds read "60:00".
  const long seconds = std::lround(left);
  return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString platformSymbol(const QString& platform) {
  if (platform == QLatin1String("iOS")) return QStringLiteral("iphone");
  if (platform == QLatin1String("iPadOS")) return QStringLiteral("ipad");
  return QStringLiteral("laptopcomputer");
}

}  // namespace qm::invite_view
