#pragma once

// Pictures of the host windows for people to look at: every state is saved
// at the scale the test runs at (the suite runs the window tests once more
// with QT_SCALE_FACTOR=2), as <build>/screenshots/app-<name>@<scale>x.png.

#include "support/Screenshot.h"

#include <QApplication>
#include <QWidget>

namespace qm::test {

// Lets pending layout work finish first: a layout that grows posts another
// request to its parent, one level at a time.
inline void settle() {
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
  }
}

inline QString shoot(QWidget* widget, const QString& name) {
  settle();
  const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
  return saveScreenshot(widget, QStringLiteral("app-") + name + QStringLiteral("@") + scale + "x");
}

}  // namespace qm::test
