#pragma once

#include "core/Clock.h"
#include "host/ui/HomeFrameKeeper.h"
#include "host/ui/HomePlacement.h"
#include "host/ui/HostMenuView.h"

#include <QMargins>
#include <QObject>
#include <QWidget>

#include <functional>
#include <optional>

namespace qm {

namespace kit {
class SymbolView;
}

// What the home view shows besides the panel: where the arrow points, and a
// counter whose every increase makes the arrow bounce.
class HomeModel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  std::optional<int> arrowX() const { return arrowX_; }
  void setArrowX(std::optional<int> x);
  int pointed() const { return pointed_; }
  void bouncePointer();

 signals:
  void arrowXChanged();
  void pointedChanged();

 private:
  std::optional<int> arrowX_;
  int pointed_ = 0;
};

// The home window's content, 330 wide: a strip with an arrow up to the tray
// icon, a banner saying where the program lives, and the host menu panel.
class HomeView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 330;
  static constexpr int kStripHeight = 28;
  // The arrow never comes closer to the window's edges than these.
  static constexpr int kArrowMin = 80;
  static constexpr int kArrowMax = 316;

  HomeView(HomeModel& model, HostMenuView::Deps deps, HostMenuView::Actions actions,
           QWidget* parent = nullptr);

  HostMenuView* panel() const { return panel_; }
  // The arrow's centre in the strip, none while there is no arrow.
  std::optional<int> arrowCentre() const;

 private:
  class Arrow;

  HomeModel& model_;
  Arrow* arrow_;
  HostMenuView* panel_;
};

// The home window: made once, placed under the tray icon (or centred when the
// icon cannot be found) each time it is shown, with the arrow bouncing a
// moment later. It keeps its top edge where it is when the panel inside grows
// or shrinks, and closing it only hides it.
class HomeWindowController : public QObject {
  Q_OBJECT
 public:
  static constexpr Duration kRetryDelay = 100ms;
  static constexpr Duration kBounceDelay = 400ms;

  struct Deps {
    HostMenuView::Deps panel;
    // Where the tray icon is; an empty rectangle when unknown.
    std::function<QRect()> trayIconGeometry;
    // The screens; default: the desktop's.
    std::function<QList<home::Screen>()> screens;
  };

  HomeWindowController(Deps deps, HostMenuView::Actions actions, QObject* parent = nullptr);
  ~HomeWindowController() override;

  QWidget* window() const { return window_; }
  // Looks for the icon, up to `retries` more times 0.1 s apart; then places
  // the window, fronts it and bounces the arrow after 0.4 s.
  void show(int retries);

  // Sizes the window to its content and places it.
  void layoutUnderStatusItem();
  // The icon's frame now, if it counts.
  std::optional<QRect> locateStatusItemFrame() const;

  HomeModel& model() { return model_; }
  HomeView* view() const { return view_; }
  // The top edge kept, once the window has been placed.
  std::optional<int> top() const;

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The window manager's frame around the content, as far as known.
  QMargins frameMargins() const;
  void moveFrame(QPoint topLeft);

  Deps deps_;
  Scheduler& scheduler_;
  HomeModel model_;
  QWidget* window_;
  HomeView* view_;
  home::FrameKeeper keeper_;
  QMargins placedMargins_;  // the frame's, when last placed
  bool placing_ = false;    // moving or sizing the window itself
  Timer retry_;
  Timer bounce_;
};

}  // namespace qm
