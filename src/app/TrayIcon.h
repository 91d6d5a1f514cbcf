#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace qm::app {

class TrayPanel;

// The program's lasting presence: an icon in the desktop's tray that opens
// the host menu in a panel under it, with a context menu (Open Quillomere,
// Quit Quillomere) for trays that only open menus. The icon and its tooltip
// follow the viewer that controls this computer (setActiveViewer).
class TrayIcon : public QObject {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> open;  // "Open Quillomere": as launching again
    std::function<void()> quit;  // "Quit Quillomere" (the program asks first)
  };

  // `panelContent` becomes the panel's (and so the icon's) child.
  TrayIcon(QWidget* panelContent, Actions actions, QObject* parent = nullptr);
  ~TrayIcon() override;

  // Whether the desktop has a tray at all.
  static bool available();

  void setActiveViewer(const std::optional<QString>& name);
  bool showsActive() const { return active_.has_value(); }
  QString toolTip() const;

  QSystemTrayIcon& icon() const { return *icon_; }
  TrayPanel& panel() const { return *panel_; }
  QMenu& menu() const { return *menu_; }
  // Opens the panel by the icon, or closes it when it is open. While a
  // window modal to the whole program is up, fronts that window instead.
  void togglePanel();

 private:
  void refresh();

  Actions actions_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayPanel> panel_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::optional<QString> active_;
};

}  // namespace qm::app
