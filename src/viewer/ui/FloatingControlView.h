#pragma once

#include <QAbstractButton>
#include <QPixmap>
#include <QPointF>
#include <QPropertyAnimation>

#include <functional>
#include <optional>

namespace qm {

class SessionControlsState;
class Settings;

// The round button that floats over the remote screen: its face shows the
// link quality (a coloured dot) and whether the session panel is open; a
// click toggles the panel; a drag moves it, and on release it snaps to the
// nearer side edge at the same height. Where it was left is stored in the
// settings and used by every later session window.
//
// Clicking it never takes the keyboard from the remote screen; Tab reaches
// it while keys do not go to the host, and Space then clicks it.
class FloatingControlView : public QAbstractButton {
  Q_OBJECT
 public:
  FloatingControlView(SessionControlsState& state, Settings& settings, QWidget* parent = nullptr);

  std::function<void()> onClick;

  QPointF placement() const { return placement_; }
  // Moves the control to its placement inside its parent, with the snap's
  // animation or at once. Without a parent nothing moves.
  void applyPlacement(bool animated);
  // A press is under way (a drag or a click not yet released).
  bool isPressed() const { return dragStart_.has_value(); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct DragStart {
    QPointF mouse;  // global position at the press
    QPoint origin;  // the control's position at the press
  };
  void stateChanged();
  const QPixmap& symbol(const QString& name);

  SessionControlsState& state_;
  Settings& settings_;
  QPointF placement_;
  std::optional<DragStart> dragStart_;
  bool dragged_ = false;
  QPropertyAnimation snap_;
  QString symbolName_;
  QPixmap symbolPixmap_;
};

}  // namespace qm
