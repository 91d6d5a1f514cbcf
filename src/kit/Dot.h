#pragma once

#include <QColor>
#include <QWidget>

namespace qm::kit {

// A small filled circle of one colour: a status or a link's quality at a
// glance, beside the text that says it.
class Dot : public QWidget {
  Q_OBJECT
 public:
  explicit Dot(int diameter = 8, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
};

}  // namespace qm::kit
