#pragma once

#include <QRect>
#include <QString>

#include <optional>
#include <vector>

namespace qm::x11 {

class XConnection;

// One RandR 1.5 monitor: a named rectangle of the root window, backed by
// outputs or defined by a client.
struct RandrMonitor {
  unsigned long name = 0;  // its name atom, which is also our display id
  QRect rect;              // root-window pixels
  bool primary = false;
  int outputs = 0;  // 0 for a monitor a client defined
};

// The server's monitors in its order; only active ones when `activeOnly`.
// Empty when the request fails.
std::vector<RandrMonitor> listMonitors(XConnection& conn, bool activeOnly = true);

// The main monitor: the primary one, else the one at the desktop's origin,
// else the first.
std::optional<RandrMonitor> mainMonitor(const std::vector<RandrMonitor>& monitors);

// True when the server speaks RandR 1.5 or later (monitors).
bool hasMonitors(XConnection& conn);

// The root window's rectangle, the whole screen; empty when it cannot be read.
QRect screenRect(XConnection& conn);

// The text of an atom, empty when it has none.
QString atomName(XConnection& conn, unsigned long atom);

}  // namespace qm::x11
