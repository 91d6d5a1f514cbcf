#pragma once

#include "app/ApprovalQueue.h"
#include "kit/Alert.h"

#include <QObject>
#include <QPointer>

namespace qm::app {

// The question to allow a new device, as an alert above every other window:
// "Don't Allow" stands first and answers Return (and Escape, and closing the
// window); "Allow" must be chosen on purpose. The device's name is shown as
// plain text, isolated from the sentence around it.
class ApprovalAlert final : public QObject, public ApprovalPresenter {
  Q_OBJECT
 public:
  explicit ApprovalAlert(QObject* parent = nullptr);
  ~ApprovalAlert() override;

  void show(const QString& name, Answer answered) override;
  bool isFrontmost() const override;
  void dismiss() override;

  // The alert on screen, if any (for tests and screenshots).
  kit::Alert* alert() const { return alert_; }

  static QString messageText(const QString& name);
  static QString informativeText();

 private:
  QPointer<kit::Alert> alert_;
};

}  // namespace qm::app
