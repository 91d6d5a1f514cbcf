#pragma once

// What a person at one X display does and sees, through the X server alone:
// real input through the XTEST extension, the pixels on the screen, the
// managed windows with their titles, and where a program's icon sits in the
// tray.

#include <QImage>
#include <QJsonArray>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

using Display = struct _XDisplay;

namespace qm::e2e {

class DeskX11 {
 public:
  DeskX11();
  ~DeskX11();
  DeskX11(const DeskX11&) = delete;
  DeskX11& operator=(const DeskX11&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // --- input; each returns once the server has taken the events.
  void moveTo(QPoint p);
  // Presses and releases `button` (1 left, 2 middle, 3 right) at `p`,
  // `count` times.
  void click(QPoint p, int button = 1, int count = 1);
  void press(QPoint p, int button = 1);
  void release(QPoint p, int button = 1);
  // A chord such as "ctrl+v", "Return" or "shift+Tab" (X key names, with
  // ctrl, shift, alt and super for the left modifiers): pressed in order,
  // released in reverse. False for a name X does not know.
  bool keys(const QString& chord);
  // Types printable ASCII text and newlines as key presses; false for a
  // character the keyboard map lacks.
  bool type(const QString& text);

  // --- what the screen shows
  QImage grab(const QRect& r);
  // "#rrggbb" of the pixel at `p`.
  QString colorAt(QPoint p);
  // The managed windows, bottom to top: {"id","title","class","pid","x","y","w","h"}.
  QJsonArray windows();
  // The tray icon's window of the program whose window class contains
  // `classPart` (case-insensitive); 0 when none is shown.
  unsigned long trayIcon(const QString& classPart);

 private:
  bool keyByName(const QString& name, bool down);

  Display* dpy_ = nullptr;
};

}  // namespace qm::e2e
