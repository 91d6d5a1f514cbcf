#pragma once

#include "host/ReadinessPort.h"
#include "kit/Fonts.h"

#include <QWidget>

class QLabel;

namespace qm {

// Where the desktop has no settings window for something, what to do
// instead: the system file to change as administrator and the lines to add,
// which can be selected and copied. Hidden until shown.
class PaneGuideView : public QWidget {
  Q_OBJECT
 public:
  PaneGuideView(const PaneGuide& guide, kit::TextStyle style, QWidget* parent = nullptr);

  const PaneGuide& guide() const { return guide_; }
  QString instruction() const;
  QString lines() const;

  // The action of a button that sends the user to `pane`: the desktop's
  // settings window opens, or where none does, this view shows what to do
  // (when it has something to show). True: a window was started.
  bool openOrShow(ReadinessPort& port, SettingsPane pane);

 private:
  PaneGuide guide_;
  QLabel* instruction_;
  QLabel* lines_;
};

}  // namespace qm
