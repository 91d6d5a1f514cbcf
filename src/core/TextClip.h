#pragma once

#include <QString>

namespace qm {

// Names and platforms are cut to this many UTF-16 units: the device name a
// client signs in with, and every name or platform received from another
// device before it is stored or shown.
inline constexpr qsizetype kDeviceNameLimit = 64;

// The longest prefix of whole user-perceived characters (extended grapheme
// clusters: a letter with its accents, an emoji sequence joined by ZWJ, a flag)
// whose length in UTF-16 units is at most `limit`. Never splits a surrogate
// pair or a cluster; a limit of 0 or less gives "".
QString clipToUTF16(const QString& text, qsizetype limit);

}  // namespace qm
