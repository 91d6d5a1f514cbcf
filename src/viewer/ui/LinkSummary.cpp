/*
 * Turns link statistics into a quality grade, a colour for that grade and a line of text. Grade
 * and text are worked out separately from the same optional round-trip time, so either can be used
 * alone.
 */
#include "viewer/ui/LinkSummary.h"

#include "kit/Colors.h"

#include <QCoreApplication>

#include <cmath>

namespace qm {

namespace {
constexpr double kGoodBelowMs = 80;
constexpr double kFairBelowMs = 200;
// Whole milliseconds are shown up to this value; beyond it the figure means nothing.
constexpr double kLargestShownMs = 1e15;
}  // namespace

LinkQuality linkQuality(const LinkStats& stats) {
  if (!stats.roundTripMs) return LinkQuality::unknown;
  const double ms = *stats.roundTripMs;
  // The limits belong to the worse grade: 79.9 is good, 80 is fair and 200 is poor.
  if (ms < kGoodBelowMs) return LinkQuality::good;
  if (ms < kFairBelowMs) return LinkQuality::fair;
  return LinkQuality::poor;  // NaN lands here too
}

QColor qualityColor(LinkQuality quality) {
  switch (quality) {
    case LinkQuality::unknown:
      return kit::color::gray();
    case LinkQuality::good:
      return kit::color::green();
    case LinkQuality::fair:
      return kit::color::yellow();
    case LinkQuality::poor:
      return kit::color::orange();
  }
  return kit::color::gray();
}

QString linkSummary(const LinkStats& stats) {
  QString label;
  switch (stats.path) {
    case LinkPath::Local:
      label = QCoreApplication::translate("LinkSummary", "Local");
      break;
    case LinkPath::Direct:
      label = QCoreApplication::translate("LinkSummary", "Direct");
      break;
    case LinkPath::Relay:
      label = QCoreApplication::translate("LinkSummary", "Relayed");
      break;
    case LinkPath::Unknown:
      // Without a known route nothing is shown, even if a round trip was measured.
      return {};
  }
  if (!stats.roundTripMs) return label;
  // Cut, not rounded: 123.9 is shown as "123 ms".
  const double ms = std::trunc(*stats.roundTripMs);
  // This check must come before the cast below, since converting a double that is not finite or
  // doesn't fit into qint64 is undefined.
  if (!std::isfinite(ms) || std::abs(ms) > kLargestShownMs) return label;
  return label + QStringLiteral(" \u00B7 ") + QString::number(qint64(ms)) + QStringLiteral(" ms");
}

}  // namespace qm
