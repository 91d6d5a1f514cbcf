#pragma once

#include <QAbstractButton>
#include <QVariantAnimation>

namespace qm::kit {

// An on/off switch: a checkable button drawn as a track with a sliding knob.
// Space toggles it when it has focus; `toggled(bool)` reports each change.
// Give it an accessible name (the text of the row it stands in).
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);

  // The knob is still sliding to its new side.
  bool isSliding() const { return knob_.state() == QAbstractAnimation::Running; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void checkStateSet() override;
  void nextCheckState() override;

 private:
  void slideTo(bool on);

  QVariantAnimation knob_;  // 0 = off, 1 = on
};

}  // namespace qm::kit
