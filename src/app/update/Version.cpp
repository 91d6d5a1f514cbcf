/*
 * Turns dotted release text into a list of numbers and orders two such lists part by part, reading
 * the shorter as if padded with zeros. The original text is kept beside the numbers and plays no
 * part in comparison.
 */
#include "app/update/Version.h"

namespace qm::app {

std::optional<Version> Version::parse(QStringView text) {
  const auto pieces = text.split(u'.');
  if (pieces.isEmpty() || pieces.size() > 4) return std::nullopt;
  Version v;
  for (const QStringView piece : pieces) {
    // Nine digits at most keep the sum below within int: 999999999 is less than 2147483647.
    if (piece.isEmpty() || piece.size() > 9) return std::nullopt;
    int value = 0;
    for (const QChar c : piece) {
      if (c < u'0' || c > u'9') return std::nullopt;
      value = value * 10 + (c.unicode() - u'0');
    }
    v.parts_.append(value);
  }
  v.text_ = text.toString();
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  const qsizetype n = std::max(a.parts_.size(), b.parts_.size());
  for (qsizetype i = 0; i < n; ++i) {
    const int x = i < a.parts_.size() ? a.parts_[i] : 0;
    const int y = i < b.parts_.size() ? b.parts_[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

QString appVersion() {
  return QStringLiteral(QM_APP_VERSION);
}

}  // namespace qm::app
