#pragma once

#include "core/ControlMessage.h"
#include "core/LinkStats.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace qm {
namespace kit {
class Dot;
}

class PanelTile;
class PanelToggle;
class SessionControlsState;
class ViewerService;

// The panel the floating control opens: the host's name and link, a slot for
// quick actions, the desktop actions the host offers, the choice of the
// host's display when it has more than one, and Disconnect. It keeps no
// state: it shows the viewer service and what setStats() gives it. Held to a
// height (the screen's), it keeps within it by scrolling its display list;
// everything else keeps its size, so Disconnect stays in view.
class SessionPanel : public QWidget {
  Q_OBJECT
 public:
  // `quickActions` (taken over) sits between the header and the desktops.
  SessionPanel(ViewerService& viewer, const QString& hostName, QWidget* quickActions,
               std::function<void()> disconnect, QWidget* parent = nullptr);

  void setStats(const LinkStats& stats);
  // The most the panel's height may be; none: as tall as its content.
  void setHeightLimit(std::optional<int> limit);
  bool largeText() const { return largeText_; }

  QLabel* badge() const { return badge_; }
  QWidget* displaySection() const { return displaySection_; }
  QWidget* desktopSection() const { return desktopSection_; }
  QScrollArea* displayList() const { return displayList_; }

 Q_SIGNALS:
  // The display rows were made anew, or the desktop tiles shown changed: the
  // panel may want another size.
  void contentChanged();

 private:
  void rebuildDisplays();
  void showDesktopActions();
  void fitDisplayList();

  ViewerService& viewer_;
  const bool largeText_;
  kit::Dot* dot_;
  QLabel* badge_;
  QWidget* desktopSection_;
  std::vector<std::pair<DesktopAction, QWidget*>> desktopTiles_;
  QWidget* displaySection_;
  QScrollArea* displayList_;
  QVBoxLayout* displayHolder_;
  QWidget* displayRows_ = nullptr;  // the current rows, in displayHolder_
  std::optional<int> heightLimit_;
};

// The session panel of a session window: the frame above, with "Full Screen"
// and "Copy from Computer" tiles and the HiDPI switch as its quick actions.
class SessionWindowPanel : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> toggleFullScreen;
    // Flips the state's `retina`, stores it and sends the request.
    std::function<void()> toggleHiDpi;
    std::function<void()> disconnect;
  };
  SessionWindowPanel(ViewerService& viewer, SessionControlsState& state, const QString& hostName,
                     Actions actions, QWidget* parent = nullptr);

  // Asks the host for its clipboard, when "ctl" is open (nothing is queued).
  void requestClipboardFromHost();

  SessionPanel* panel() const { return panel_; }
  PanelToggle* hiDpiToggle() const { return hiDpi_; }

 private:
  ViewerService& viewer_;
  SessionControlsState& state_;
  Actions actions_;
  SessionPanel* panel_;
  PanelToggle* hiDpi_;
};

}  // namespace qm
