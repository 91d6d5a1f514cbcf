#include "app/TrayIcon.h"

#include "app/TrayIconLook.h"
#include "app/TrayPanel.h"
#include "kit/Colors.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace qm::app {

TrayIcon::TrayIcon(QWidget* panelContent, Actions actions, QObject* parent)
    : QObject(parent),
      actions_(std::move(actions)),
      menu_(std::make_unique<QMenu>()),
      panel_(std::make_unique<TrayPanel>(panelContent)),
      icon_(std::make_unique<QSystemTrayIcon>()) {
  menu_->setObjectName(QStringLiteral("tray-menu"));
  menu_->setWindowRole(menu_->objectName());
  QAction* open = menu_->addAction(tr("Open Quillomere"));
  open->setObjectName(QStringLiteral("tray-open"));
  connect(open, &QAction::triggered, this, [this] {
    if (actions_.open) actions_.open();
  });
  menu_->addSeparator();
  QAction* quit = menu_->addAction(tr("Quit Quillomere"));
  quit->setObjectName(QStringLiteral("tray-quit"));
  connect(quit, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  icon_->setContextMenu(menu_.get());
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Every click that reaches the icon toggles the panel. One soon after
    // the last is reported as a double click (the panel closed by Escape in
    // between, say); while the panel is open it holds the pointer, so a click
    // on the icon then closes it without reaching the icon at all.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
  });
  refresh();
  icon_->show();
}

TrayIcon::~TrayIcon() {
  icon_->hide();
}

bool TrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayIcon::setActiveViewer(const std::optional<QString>& name) {
  if (active_ == name) return;
  active_ = name;
  refresh();
}

QString TrayIcon::toolTip() const {
  return trayToolTip(active_);
}

void TrayIcon::togglePanel() {
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  // A question that holds the whole program (the pairing question, say)
  // comes first: the panel would hold the pointer above it and swallow the
  // click meant for it. A tray that reports clicks over D-Bus gets here
  // whatever is modal; a sheet modal to one window leaves the panel alone.
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal->windowModality() == Qt::ApplicationModal) {
    modal->raise();
    modal->activateWindow();
    return;
  }
  panel_->showAt(icon_->geometry());
}

void TrayIcon::refresh() {
  icon_->setIcon(trayIcon(active_.has_value(), kit::color::accent(nullptr)));
  icon_->setToolTip(toolTip());
}

}  // namespace qm::app
