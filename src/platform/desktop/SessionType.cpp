/*
 * Reads the session kind from two environment variables: a non-empty WAYLAND_DISPLAY gives Wayland
 * even when XDG_SESSION_TYPE says "x11".
 */
#include "platform/desktop/SessionType.h"

namespace qm::desktop {

SessionType sessionType(const QProcessEnvironment& env) {
  const QString type = env.value(QStringLiteral("XDG_SESSION_TYPE"));
  if (type.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0) return SessionType::Wayland;
  if (!env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty()) return SessionType::Wayland;
  return SessionType::X11;
}

}  // namespace qm::desktop
