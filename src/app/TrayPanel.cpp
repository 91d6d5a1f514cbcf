#include "app/TrayPanel.h"

#include "kit/WindowAccessible.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace qm::app {

namespace {
constexpr int kMargin = 8;  // from the screen's edges
constexpr int kGap = 4;     // between icon and panel
}  // namespace

QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& available, const QPoint& pointer) {
  const QRect anchor = icon.isEmpty() ? QRect(pointer, QSize(1, 1)) : icon;
  const int minX = available.left() + kMargin;
  const int maxX = std::max(minX, available.left() + available.width() - panel.width() - kMargin);
  const int x = std::clamp(anchor.x() + anchor.width() / 2 - panel.width() / 2, minX, maxX);
  const bool below = anchor.y() + anchor.height() / 2 < available.y() + available.height() / 2;
  int y = below ? anchor.bottom() + 1 + kGap : anchor.top() - kGap - panel.height();
  const int minY = available.top() + kMargin;
  const int maxY = std::max(minY, available.top() + available.height() - panel.height() - kMargin);
  y = std::clamp(y, minY, maxY);
  return {x, y};
}

TrayPanel::TrayPanel(QWidget* content) : QFrame(nullptr, Qt::Popup), content_(content) {
  kit::describeWindow(this, tr("Tray panel"));
  setObjectName(QStringLiteral("tray-panel"));
  setWindowRole(objectName());
  setWindowTitle(QStringLiteral("Quillomere"));
  setFrameShape(QFrame::StyledPanel);
  // A click on the tray icon that closes the panel must not reach the icon
  // again and reopen it.
  setAttribute(Qt::WA_NoMouseReplay);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(content_);
}

void TrayPanel::showAt(const QRect& icon) {
  icon_ = icon;
  adjustSize();
  place();
  show();
  raise();
  activateWindow();
}

void TrayPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  // The menu grows and shrinks with its content (a pairing code opens): keep
  // it by the icon and on the screen.
  if (isVisible()) place();
}

void TrayPanel::place() {
  const QPoint pointer = QCursor::pos();
  const QPoint probe = icon_.isEmpty() ? pointer : icon_.center();
  QScreen* screen = QGuiApplication::screenAt(probe);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size());
  move(panelPosition(icon_, frameGeometry().size(), available, pointer));
}

}  // namespace qm::app
