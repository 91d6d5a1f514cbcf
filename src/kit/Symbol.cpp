/*
 * Renders SVG drawings from the resources, recolours them pixel by pixel and hands them out as
 * pixmaps, icons or a widget. Each way ends in render(), which works in device pixels: the widget
 * goes through symbolPixmap(), an icon through SymbolEngine at whatever size is asked of it.
 * Nothing is cached here, so each call loads the SVG again.
 */
#include "kit/Symbol.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QSvgRenderer>

namespace qm::kit {

namespace {

QString resourcePath(const QString& name) {
  return QStringLiteral(":/kit/symbols/") + name + ".svg";
}

QImage render(const QString& name, QSize devicePixels, const QColor& color) {
  QImage image(devicePixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(resourcePath(name));
  if (!renderer.isValid()) return image;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawings are square; keep them square inside a non-square request.
  const int edge = std::min(devicePixels.width(), devicePixels.height());
  const QRectF target((devicePixels.width() - edge) / 2.0, (devicePixels.height() - edge) / 2.0, edge, edge);
  renderer.render(&painter, target);
  // The painter must let go of the image before its pixels are rewritten below.
  painter.end();
  // The drawings are black on transparent, with white where a filled shape
  // has a cut-out (the tick in a filled circle). Dark coverage becomes the
  // colour, white becomes a hole, so the symbol takes any colour.
  const QRgb tint = color.rgb();
  const int tintAlpha = color.alpha();
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int a = qAlpha(line[x]);
      // Clear pixels stay clear, and the division by alpha below never meets a zero.
      if (a == 0) continue;
      // Premultiplied: the unpremultiplied lightness is green / alpha.
      const int lightness = qGreen(line[x]) * 255 / a;
      // With an opaque tint, a black edge pixel of alpha 128 has lightness 0 and keeps coverage
      // 128; solid white has lightness 255 and gets coverage 0. A tint alpha of 128 lowers solid
      // black from 255 to 128.
      const int coverage = a * (255 - lightness) / 255 * tintAlpha / 255;
      line[x] = qPremultiply(qRgba(qRed(tint), qGreen(tint), qBlue(tint), coverage));
    }
  }
  return image;
}

class SymbolEngine : public QIconEngine {
 public:
  SymbolEngine(QString name, QColor color) : name_(std::move(name)), color_(color) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // The rectangle is in logical pixels while pixmap() renders device pixels, hence the factor;
    // without it the symbol would be blurred on a scaled screen.
    painter->drawPixmap(rect, pixmap(rect.size() * dpr, mode, QIcon::Off));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    QColor color = color_;
    if (mode == QIcon::Disabled) color.setAlphaF(color.alphaF() * 0.35);
    return QPixmap::fromImage(render(name_, size, color));
  }

  QIconEngine* clone() const override { return new SymbolEngine(name_, color_); }

 private:
  QString name_;
  QColor color_;
};

}  // namespace

bool hasSymbol(const QString& name) {
  return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
  // At least one device pixel, since a zero size would give a null image. Size 20 at ratio 1.5
  // renders 30 pixels.
  const int device = std::max(1, qRound(size * devicePixelRatio));
  QPixmap pixmap = QPixmap::fromImage(render(name, QSize(device, device), color));
  // Makes the 30 pixels of that example count as 20 logical ones; otherwise the symbol would be
  // drawn too large.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color) {
  // The icon takes ownership of the engine.
  return QIcon(new SymbolEngine(name, color));
}

SymbolView::SymbolView(const QString& name, int size, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), size_(size), color_(color) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const QString& name) {
  if (name == name_) return;
  name_ = name;
  update();
}

void SymbolView::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void SymbolView::setSymbolSize(int size) {
  if (size == size_) return;
  size_ = size;
  // The size hint depends on this value, so the layout has to be told as well; a new name or
  // colour needs only a repaint.
  updateGeometry();
  update();
}

QSize SymbolView::sizeHint() const {
  return QSize(size_, size_);
}

void SymbolView::paintEvent(QPaintEvent*) {
  if (name_.isEmpty()) return;
  const QColor color = color_.isValid() ? color_ : palette().color(QPalette::WindowText);
  const QColor shown =
      isEnabled() ? color : QColor(color.red(), color.green(), color.blue(), color.alpha() / 3);
  // A widget smaller than the symbol size shrinks the drawing instead of cropping it.
  const int edge = std::min({size_, width(), height()});
  QPainter painter(this);
  painter.drawPixmap((width() - edge) / 2, (height() - edge) / 2,
                     symbolPixmap(name_, edge, shown, devicePixelRatioF()));
}

}  // namespace qm::kit
