#pragma once

#include "viewer/ui/SessionStatus.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QShortcut;

namespace qm {

// The look of what the session window tells the user over the remote screen:
// white text on black at this opacity.
inline constexpr double kOverlayShade = 0.6;
// A label in that look: plain text (never markup), wrapping, centred.
QLabel* overlayLabel(QWidget* parent);

// The translucent layer over the remote screen that says what the connection
// is doing and, once it has ended, offers "Close" and "Reconnect" (Return),
// the latter only while the host is still paired.
// Clicks pass through it to the remote screen, except while it shows an
// ended session.
class SessionStatusView : public QWidget {
  Q_OBJECT
 public:
  explicit SessionStatusView(QWidget* parent = nullptr);

  std::function<void()> onReconnect;
  std::function<void()> onClose;

  // Shows the status: visibility, text and buttons (a hidden overlay keeps
  // its last text and buttons), and whether it takes the clicks.
  void apply(const SessionStatus& status);

  bool ended() const { return ended_; }
  QString text() const;
  QPushButton* closeButton() const { return close_; }
  QPushButton* reconnectButton() const { return reconnect_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutContent();
  void reconnectTapped();
  void closeTapped();

  QLabel* label_;
  QWidget* buttons_;
  QPushButton* close_;
  QPushButton* reconnect_;
  QList<QShortcut*> returnKeys_;
  bool ended_ = false;
};

}  // namespace qm
