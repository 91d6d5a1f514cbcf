#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qm {

// Power-management assertion types the host takes.
inline constexpr char kPreventUserIdleSystemSleep[] = "PreventUserIdleSystemSleep";
inline constexpr char kPreventUserIdleDisplaySleep[] = "PreventUserIdleDisplaySleep";

// The system's power management as the host sees it. Linux:
// platform/dbus/DBusPowerPort (logind and the screen saver service); tests: a
// fake. Main thread only.
class PowerPort {
 public:
  virtual ~PowerPort() = default;
  // Takes a named assertion of one of the types above, with the reason the
  // system may show to the user. Its id (never 0), or none when refused.
  virtual std::optional<quint32> createAssertion(const QString& type, const QString& reason) = 0;
  // Gives back an assertion that createAssertion() returned.
  virtual void releaseAssertion(quint32 id) = 0;
  // Tells the system that a user is active now: wakes the display and
  // restarts the idle count. Fire and forget.
  virtual void declareUserActivity(const QString& name) = 0;
};

}  // namespace qm
