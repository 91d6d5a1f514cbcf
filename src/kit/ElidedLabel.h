#pragma once

#include <QLabel>
#include <QString>

namespace qm::kit {

// A text on one line that ends in "…" when it does not fit, and never widens
// the layout it stands in. Plain text only, so a name from another device is
// never taken as markup.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // The whole text, of which the label shows what fits.
  const QString& fullText() const { return full_; }
  void setFullText(const QString& text);

  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();

  QString full_;
};

}  // namespace qm::kit
