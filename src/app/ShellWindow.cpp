/*
 * Wraps a content widget in a top-level window, places it on the primary screen and reports each
 * accepted close.
 */
#include "app/ShellWindow.h"

#include "kit/WindowAccessible.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace qm::app {

ShellWindow::ShellWindow(const QString& objectName, const QString& description, QWidget* content, QSize size,
                         bool resizable)
    : QWidget(nullptr), content_(content) {
  kit::describeWindow(this, description);
  setObjectName(objectName);
  setWindowTitle(QStringLiteral("Quillomere"));
  if (!resizable) {
    // CustomizeWindowHint drops the default decorations, leaving those listed.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setFixedSize(size);
  } else {
    resize(size);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  // Comes after the sizing above, since centre uses width and height.
  centre(this);
}

void ShellWindow::closeEvent(QCloseEvent* event) {
  QWidget::closeEvent(event);
  // The base class runs first because it may ignore the event.
  if (event->isAccepted()) emit closed();
}

void centre(QWidget* window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect free = screen->availableGeometry();
  // An 800x600 window in a free area of 1920x1040 at the origin goes to (559, 219).
  window->move(free.center() - QPoint(window->width() / 2, window->height() / 2));
}

}  // namespace qm::app
