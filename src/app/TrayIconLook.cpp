/*
 * Produces the tray icon's text and pictures. A viewer's name is cleaned, shortened and put into
 * the tooltip's second line; without a viewer the title stands alone. The icon is painted once per
 * listed size, with fill and symbol chosen by whether a viewer is active.
 */
#include "app/TrayIconLook.h"

#include "kit/Symbol.h"
#include "kit/UntrustedText.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>

namespace qm::app {

namespace {
constexpr int kShortenFrom = 25;  // characters
constexpr int kShortenedTo = 23;
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128};
// The idle icon: a neutral badge that reads on light and dark panels alike.
const QColor kIdleFill(0x48, 0x48, 0x4a);
}  // namespace

// Counts graphemes, so a combined character is never cut apart. A name of 24 stays whole; one of
// 25 becomes its first 23 plus an ellipsis. An empty name comes back empty.
QString shortenedName(const QString& name) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  int count = 0;
  qsizetype cut = -1;
  while (graphemes.toNextBoundary() != -1) {
    ++count;
    if (count == kShortenedTo) cut = graphemes.position();
    // The cut was set two graphemes earlier, and the rest of a long name is not scanned.
    if (count >= kShortenFrom) return name.left(cut) + QChar(0x2026);
  }
  return name;
}

QString controllingText(const QString& name) {
  return QCoreApplication::translate("qm::app::TrayIconLook", "%1 is controlling this computer")
      .arg(shortenedName(kit::cleanName(name)));
}

QString trayToolTip(const std::optional<QString>& activeViewer) {
  const QString title = QStringLiteral("Quillomere");
  if (!activeViewer) return title;
  return title + '\n' + controllingText(*activeViewer);
}

QImage trayIconImage(bool active, int size, const QColor& accent) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // A little inset keeps the badge clear of the slot's edges.
  const qreal inset = size / 16.0;
  // At size 64 the inset is 4, the badge 56 wide and the symbol 40.
  const QRectF badge(inset, inset, size - 2 * inset, size - 2 * inset);
  QPainterPath path;
  path.addRoundedRect(badge, badge.width() * 0.24, badge.height() * 0.24);
  painter.fillPath(path, active ? accent : kIdleFill);
  const int symbol = qRound(badge.width() * 0.72);
  const QPixmap glyph =
      kit::symbolPixmap(active ? QStringLiteral("dot.radiowaves.left.and.right") : QStringLiteral("display"),
                        symbol, Qt::white, 1.0);
  painter.drawPixmap(QPointF(badge.center().x() - symbol / 2.0, badge.center().y() - symbol / 2.0), glyph);
  painter.end();
  return image;
}

QIcon trayIcon(bool active, const QColor& accent) {
  QIcon icon;
  // Painting each size separately spares small icons from being scaled down from a large one.
  for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(trayIconImage(active, size, accent)));
  return icon;
}

}  // namespace qm::app
