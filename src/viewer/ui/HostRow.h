#pragma once

#include "viewer/ui/ViewerHomeModel.h"

#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace qm {

namespace kit {
class SymbolView;
}

// One paired host in the viewer home window: its symbol, its name (as the
// host named itself, shown as plain text), its presence, "Connect", and a
// menu (also on a secondary click) with "Add Another Device" and "Forget
// this Mac". The row only reports what was chosen; the window acts.
//
// Object names: "host-row" (with the property "hostID"), "host-name",
// "host-status", "host-connect", "host-menu-button", "host-menu", and the
// actions "host-invite" and "host-forget".
class HostRow : public QWidget {
  Q_OBJECT
 public:
  explicit HostRow(const HostRowModel& row, QWidget* parent = nullptr);

  const HostRowModel& row() const { return row_; }
  // Re-renders with the host's current name and status.
  void setRow(const HostRowModel& row);

  QMenu* menu() const { return menu_; }
  // A hairline under the row, from the name's edge: set on all rows but the last.
  void setSeparatorVisible(bool visible);

 Q_SIGNALS:
  void connectChosen(const qm::HostRowModel& row);
  void inviteChosen(const qm::HostRowModel& row);
  void forgetChosen(const qm::HostRowModel& row);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  // The name, cut with an ellipsis where the row is too narrow for it.
  void renderName();
  void popUpMenu(const QPoint& globalPos);

  HostRowModel row_;
  bool separator_ = false;
  kit::SymbolView* symbol_;
  QLabel* name_;
  QLabel* status_;
  QPushButton* connect_;
  QToolButton* menuButton_;
  QMenu* menu_;
  QAction* invite_;
  QAction* forget_;
};

}  // namespace qm
