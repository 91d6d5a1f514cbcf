/*
 * Cuts text to a UTF-16 length by walking grapheme boundaries.
 */
#include "core/TextClip.h"

#include <QTextBoundaryFinder>

namespace qm {

QString clipToUTF16(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  if (limit <= 0) return QString();
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  // An emoji of two units under a limit of 1 leaves `end` at 0.
  for (qsizetype next = finder.toNextBoundary(); next != -1 && next <= limit;
       next = finder.toNextBoundary()) {
    end = next;
  }
  return text.left(end);
}

}  // namespace qm
