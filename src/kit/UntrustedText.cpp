/*
 * Filters names into new strings; the title and isolated forms both start from cleanName(), so a
 * change to its filter reaches them too.
 */
#include "kit/UntrustedText.h"

namespace qm::kit {

namespace {

// Testing single UTF-16 units is enough: the ranges contain no surrogates, so pairs pass through
// whole.
bool dropped(char16_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;       // C0, DEL, C1
  if (c >= 0x202a && c <= 0x202e) return true;                 // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return true;                 // isolates
  if (c == 0x200e || c == 0x200f || c == 0x061c) return true;  // directional marks
  if (c == 0x2028 || c == 0x2029) return true;                 // line and paragraph separators
  return false;
}

}  // namespace

QString cleanName(const QString& untrusted) {
  QString out;
  out.reserve(untrusted.size());
  for (QChar c : untrusted) {
    if (!dropped(c.unicode())) out.append(c);
  }
  return out;
}

QString windowTitleName(const QString& untrusted) {
  return cleanName(untrusted).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QString isolatedName(const QString& untrusted) {
  // The marks go on after filtering, which would drop them and has already removed any closing
  // mark within the name.
  return QChar(0x2068) + cleanName(untrusted) + QChar(0x2069);
}

}  // namespace qm::kit
