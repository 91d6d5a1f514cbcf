/*
 * Puts the pairing question in a modal alert and turns the button chosen into the optional answer
 * the caller waits for. show builds a fresh alert each time and keeps it in alert_, which
 * isFrontmost and dismiss act on. Only one question is tracked, so the last must have closed
 * before show runs again, an order ApprovalQueue keeps.
 */
#include "app/ApprovalAlert.h"

#include "kit/Alert.h"
#include "kit/UntrustedText.h"

#include <QApplication>
#include <QPushButton>

namespace qm::app {

namespace {
constexpr char kDeny[] = "deny";
constexpr char kAllow[] = "allow";
}  // namespace

ApprovalAlert::ApprovalAlert(QObject* parent) : QObject(parent) {}

ApprovalAlert::~ApprovalAlert() {
  if (alert_) {
    // Cuts off the finished handler first, so that deleting an open alert cannot call answered.
    alert_->disconnect(this);
    delete alert_.data();
  }
}

QString ApprovalAlert::messageText(const QString& name) {
  return tr("Allow “%1” to control this computer?").arg(kit::isolatedName(name));
}

QString ApprovalAlert::informativeText() {
  return tr(
      "It will be able to see this screen and use the mouse and keyboard whenever this computer is on. Only "
      "allow devices you own. You can remove it later from the Quillomere icon in the tray.");
}

void ApprovalAlert::show(const QString& name, Answer answered) {
  auto* alert = new kit::Alert;
  alert->setObjectName(QStringLiteral("approval-alert"));
  alert->setMessageText(messageText(name));
  alert->setInformativeText(informativeText());
  alert->addButton(QString::fromLatin1(kDeny), tr("Don't Allow"));
  alert->addButton(QString::fromLatin1(kAllow), tr("Allow"));
  alert->setDefaultButton(QString::fromLatin1(kDeny));
  alert->setEscapeButton(QString::fromLatin1(kDeny));
  // Modal for the whole program and above other programs' windows, like the
  // system's own questions.
  // A title and nothing else in its bar: it is answered with its buttons.
  alert->setWindowModality(Qt::ApplicationModal);
  // Set before show(), because Qt hides a visible window when its flags change.
  alert->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowStaysOnTopHint);
  alert_ = alert;
  // finished comes once for every way the alert closes, dismiss() included.
  connect(alert, &QDialog::finished, this, [this, alert, answered = std::move(answered)] {
    const QString id = alert->answer();
    // Cleared before answered runs, so a question shown from inside that call keeps its own
    // pointer.
    if (alert_ == alert) alert_ = nullptr;
    // Deferred, because the alert is still emitting finished at this point.
    alert->deleteLater();
    if (id == QLatin1String(kAllow))
      answered(true);
    else if (id == QLatin1String(kDeny))
      answered(false);
    else
      answered(std::nullopt);
  });
  alert->show();
  alert->raise();
  alert->activateWindow();
}

bool ApprovalAlert::isFrontmost() const {
  if (!alert_) return false;
  QWidget* modal = QApplication::activeModalWidget();
  // No active modal widget also counts as frontmost; only a different modal window gives false
  // here.
  return !modal || modal == alert_;
}

void ApprovalAlert::dismiss() {
  if (alert_) alert_->dismiss();
}

}  // namespace qm::app
