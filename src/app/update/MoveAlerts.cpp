/*
 * Builds the two alerts around moving the program and shows them for the prompt. The builders only
 * set up an alert, so it can be created without being run; the prompt's methods pass a new one to
 * the modal helper, which waits for the answer. Buttons are told apart by fixed keys, independent
 * of their translated labels.
 */
#include "app/update/MoveAlerts.h"

#include "kit/Alert.h"

#include <QCoreApplication>
#include <QPushButton>

#include <memory>

namespace qm::app {
namespace {

QString tr(const char* text) {
  return QCoreApplication::translate("AppMover", text);
}

// Takes ownership: the alert is deleted on return, after its answer has been copied into the
// result.
QString runModal(kit::Alert* alert) {
  std::unique_ptr<kit::Alert> owner(alert);
  alert->raise();
  alert->activateWindow();
  alert->exec();
  return alert->answer();
}

}  // namespace

kit::Alert* makeMoveOffer(QWidget* parent) {
  auto* alert = new kit::Alert(parent);
  alert->setObjectName(QStringLiteral("move-offer"));
  // Tells it apart for the window manager, like the program's other windows.
  alert->setWindowRole(alert->objectName());
  alert->setMessageText(tr("Move Quillomere to Applications?"));
  alert->setInformativeText(
      tr("Quillomere is running from a read-only folder. In the Applications folder of your home folder it "
         "can open at login and keep itself up to date."));
  alert->addButton(QStringLiteral("move"), tr("Move to Applications"));
  alert->addButton(QStringLiteral("later"), tr("Not Now"));
  // These keys must match those given to addButton, and offerMove compares the answer with "move".
  alert->setDefaultButton(QStringLiteral("move"));
  alert->setEscapeButton(QStringLiteral("later"));
  return alert;
}

kit::Alert* makeMoveFailure(QWidget* parent) {
  auto* alert = new kit::Alert(parent);
  alert->setObjectName(QStringLiteral("move-failure"));
  alert->setWindowRole(alert->objectName());
  alert->setMessageText(
      tr("Quillomere could not be moved. Copy its folder into the Applications folder of your home folder "
         "with the file manager, then open it from there."));
  alert->addButton(QStringLiteral("ok"), tr("OK"));
  alert->setDefaultButton(QStringLiteral("ok"));
  alert->setEscapeButton(QStringLiteral("ok"));
  return alert;
}

bool AlertMovePrompt::offerMove() {
  // Any answer other than "move" counts as declining.
  return runModal(makeMoveOffer()) == QLatin1String("move");
}

void AlertMovePrompt::showMoveFailure() {
  runModal(makeMoveFailure());
}

}  // namespace qm::app
