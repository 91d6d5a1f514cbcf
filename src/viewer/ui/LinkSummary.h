#pragma once

#include "core/LinkStats.h"

#include <QColor>
#include <QString>

namespace qm {

// How good the link looks, by its round-trip time.
enum class LinkQuality {
  unknown,  // no round trip measured yet: gray
  good,     // under 80 ms: green
  fair,     // 80 to under 200 ms: yellow
  poor,     // 200 ms or more, or not a number: orange
};

LinkQuality linkQuality(const LinkStats& stats);
QColor qualityColor(LinkQuality quality);

// One line about the link: "Local", "Direct" or "Relayed", then " · " and
// the round trip in whole milliseconds when one is known ("Relayed · 123 ms");
// empty while the route is unknown. A round trip that is not finite, or too
// large to be a whole number, leaves the label alone.
QString linkSummary(const LinkStats& stats);

}  // namespace qm
