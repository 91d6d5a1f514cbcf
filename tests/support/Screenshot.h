#pragma once

#include "support/VisibleTexts.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QWidget>

namespace qm::test {

// Where tests leave pictures of the windows they rendered, for people to look
// at after a run: <build>/screenshots, or $QM_SCREENSHOT_DIR.
inline QString screenshotDir() {
  QString dir = qEnvironmentVariable("QM_SCREENSHOT_DIR");
#ifdef QM_SCREENSHOT_DIR
  if (dir.isEmpty()) dir = QStringLiteral(QM_SCREENSHOT_DIR);
#endif
  if (dir.isEmpty()) dir = QDir::temp().filePath(QStringLiteral("qm-screenshots"));
  QDir().mkpath(dir);
  return dir;
}

// Saves `image` as <dir>/<name>.png and returns the path ("" when it could not
// be written).
inline QString saveScreenshot(const QImage& image, const QString& name) {
  const QString path = QDir(screenshotDir()).filePath(name + QStringLiteral(".png"));
  return image.save(path, "PNG") ? path : QString();
}

// The widget as it renders itself (children included, no window frame). Its
// texts are checked on the way: every window state the tests picture is one
// a person reads.
inline QString saveScreenshot(QWidget* widget, const QString& name) {
  expectPlatformTexts(widget, name);
  return saveScreenshot(widget->grab().toImage(), name);
}

// What the X server shows in `rect` of the primary screen (window frames, the
// tray and other programs included).
inline QImage grabScreen(const QRect& rect) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  return screen->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height()).toImage();
}

}  // namespace qm::test
