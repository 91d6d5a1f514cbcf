#pragma once

#include <QFont>

namespace qm::kit {

// Text styles of the windows, sized relative to the application's font (the
// desktop's choice), so they follow the user's font size: body is that font,
// the others keep their usual proportions to it (title 22 : headline 13 :
// caption 10, for a 13-pixel body).
enum class TextStyle {
  LargeTitle,
  Title,
  Title2,
  Title3,
  Headline,
  Body,
  Callout,
  Subheadline,
  Footnote,
  Caption,
  Caption2,
};

// The font of a text style; headline is semi-bold, the rest regular unless a
// weight is given.
QFont textFont(TextStyle style);
QFont textFont(TextStyle style, QFont::Weight weight);

// A fixed-pitch font of the size of `style`, for figures that must not jump
// as they change (a countdown, a round-trip time).
QFont monospacedFont(TextStyle style);

}  // namespace qm::kit
