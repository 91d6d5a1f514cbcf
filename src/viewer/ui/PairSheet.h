#pragma once

#include "viewer/ui/PairSheetModel.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qm {

// The sheet in which the user types the code another computer shows, to pair
// with it. "Pair" (the default button) is enabled while the text reads as a
// code and nothing runs; Return in the field always tries, so a text that is
// not a code gets its sentence. Failures show one sentence in red; while the
// host waits for someone to allow the request, a waiting line shows. Success
// closes the sheet. "Cancel", Escape and closing the window only close it:
// an attempt under way goes on in the service (see PairSheetModel). Open it
// window-modal with open(); one sheet per presentation.
//
// Object names: "pair-sheet", "pair-code", "pair-message", "pair-waiting",
// "pair-cancel", "pair-button".
class PairSheet : public QDialog {
  Q_OBJECT
 public:
  explicit PairSheet(ViewerService& viewer, QWidget* parent = nullptr);

  PairSheetModel& model() { return model_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();

  PairSheetModel model_;
  QLineEdit* field_;
  QLabel* message_;
  QLabel* waiting_;
  QPushButton* cancel_;
  QPushButton* pair_;
};

}  // namespace qm
