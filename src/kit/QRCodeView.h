#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace qm::kit {

// A text shown as a QR code at error-correction level M. The code is drawn
// in the largest square that fits the widget, centred, each module a sharp
// block (nearest-neighbour scaling, never smoothed). A text too long for a
// code draws nothing; the widget still keeps its place. The caller sets the
// size and gives the light margin around it.
class QRCodeView : public QWidget {
  Q_OBJECT
 public:
  explicit QRCodeView(const QString& text = {}, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);

  // The code as an image of one pixel per module, dark modules black, light
  // ones white, no margin added; null when no code can hold the text.
  static QImage encode(const QString& text);

  // The module image of the current text (null when there is none).
  const QImage& modules() const { return modules_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QImage modules_;
};

}  // namespace qm::kit
