#pragma once

#include <QColor>
#include <QWidget>

namespace qm::kit {

// A plain container drawn as a rounded rectangle: the cards, tiles, rows and
// tinted boxes of the windows. Lay children out in it as in any widget.
class RoundedPanel : public QWidget {
  Q_OBJECT
 public:
  explicit RoundedPanel(QWidget* parent = nullptr);

  void setRadius(qreal radius);
  // An invalid colour draws no fill (or no outline).
  void setFill(const QColor& fill);
  void setStroke(const QColor& stroke, qreal width = 1.0);

  qreal radius() const { return radius_; }
  QColor fill() const { return fill_; }
  QColor stroke() const { return stroke_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal radius_ = 10;
  QColor fill_;
  QColor stroke_;
  qreal strokeWidth_ = 1.0;
};

}  // namespace qm::kit
