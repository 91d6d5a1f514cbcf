#include "kit/QRCodeView.h"

#include <QPainter>

#include <qrencode.h>

#include <memory>

namespace qm::kit {

QImage QRCodeView::encode(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty()) return {};
  // Always the byte mode, as the text is: no case folding, no kanji guesses.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(bytes.size(), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return {};
  const int w = code->width;
  QImage image(w, w, QImage::Format_RGB32);
  for (int y = 0; y < w; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = (code->data[y * w + x] & 1) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
  }
  return image;
}

QRCodeView::QRCodeView(const QString& text, QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setText(text);
}

void QRCodeView::setText(const QString& text) {
  if (text == text_ && (text.isEmpty() || !modules_.isNull())) return;
  text_ = text;
  modules_ = encode(text);
  update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
  if (modules_.isNull()) return;
  QPainter p(this);
  // Work in device pixels, so that at every scale each module covers whole
  // device pixels as far as the size allows and no edge is blended.
  const qreal dpr = devicePixelRatioF();
  const int deviceEdge = static_cast<int>(std::floor(std::min(width(), height()) * dpr));
  if (deviceEdge <= 0) return;
  const QImage scaled =
      modules_.scaled(deviceEdge, deviceEdge, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  const qreal edge = deviceEdge / dpr;
  const QPointF origin((width() - edge) / 2.0, (height() - edge) / 2.0);
  p.save();
  p.scale(1 / dpr, 1 / dpr);
  p.drawImage(QPointF(std::round(origin.x() * dpr), std::round(origin.y() * dpr)), scaled);
  p.restore();
}

}  // namespace qm::kit
