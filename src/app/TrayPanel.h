#pragma once

#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace qm::app {

// Where the panel goes: centred under the tray icon (over it when the icon
// sits in the lower half of its screen), kept 8 pixels inside the screen's
// free area. Without a known icon position, the mouse pointer stands in for
// the icon.
QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& available, const QPoint& pointer);

// The panel that opens from the tray icon: a popup holding the host menu. It
// closes when the user clicks elsewhere or presses Escape, and is only hidden,
// never destroyed, so the menu keeps its state from one opening to the next.
class TrayPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TrayPanel(QWidget* content);

  QWidget* content() const { return content_; }
  // Shows the panel by the icon at `icon` (global coordinates; empty when
  // unknown) and gives it the keyboard.
  void showAt(const QRect& icon);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QWidget* content_;
  QRect icon_;
};

}  // namespace qm::app
