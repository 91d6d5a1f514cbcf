#pragma once

#include "core/ControlMessage.h"
#include "core/LinkStats.h"

#include <QFont>
#include <QList>
#include <QString>

#include <optional>

namespace qm {

// What the session panel shows, apart from its fixed tiles.
namespace panel {

// Width of the panel, and its width while the text is large.
inline constexpr int kWidth = 300;
inline constexpr int kLargeTextWidth = 340;
// Lines a tile's title may take.
inline constexpr int kTileTitleLines = 2;
inline constexpr int kLargeTextTileTitleLines = 3;

// The header's link badge: the link summary, or "Connecting…" before the
// route is known.
QString badgeText(const LinkStats& stats);

struct DisplayRow {
  quint32 id = 0;
  QString name;  // as the host sent it: show as plain text
  bool current = false;
  friend bool operator==(const DisplayRow&, const DisplayRow&) = default;
};
// One row per display, in the host's order, while it has two or more; the
// current one marked (none when `current` is none or not listed).
QList<DisplayRow> displayRows(const QList<DisplayDescriptor>& displays,
                              const std::optional<quint32>& current);

// Whether the desktop's text is large enough to count as an accessibility
// size: a body font of at least kLargeTextPixels.
inline constexpr int kLargeTextPixels = 20;
bool isLargeText(const QFont& body);

}  // namespace panel
}  // namespace qm
