#pragma once

#include "core/Clock.h"
#include "viewer/ViewerService.h"
#include "viewer/ui/InviteViewModel.h"

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace qm {

namespace kit {
class QRCodeView;
class SymbolView;
}  // namespace kit

// The sheet in which the user adds a further device to a paired host: it
// runs one invitation of the viewer service and shows it. Coming on screen it
// starts an invitation unless one for this host still runs; it shows the
// progress, then the code as a QR code and as text with a countdown, then a
// new device's question ("Don't Allow", "Allow"), then the outcome. The
// bottom button ("Cancel", or "Done" once it is over) ends the invitation
// and closes the sheet; so does any other way of closing it. It keeps no
// state of its own. Open it window-modal with open(); one sheet per
// presentation.
//
// Object names: "invite-sheet", "invite-title", "invite-body", the bodies
// "invite-progress", "invite-added", "invite-ended", "invite-question",
// "invite-code-block"; inside them "invite-progress-text",
// "invite-added-text", "invite-ended-text", "invite-try-again",
// "invite-ask-symbol", "invite-question-text", "invite-deny", "invite-allow",
// "invite-qr", "invite-code", "invite-expiry"; the bottom button
// "invite-done".
class InviteView : public QDialog {
  Q_OBJECT
 public:
  InviteView(ViewerService& viewer, const PairedHost& host, Clock& clock, Scheduler& scheduler,
             QWidget* parent = nullptr);

  const PairedHost& host() const { return host_; }
  // What the body shows now.
  invite_view::Body body() const { return body_; }

 public Q_SLOTS:
  void done(int result) override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildProgress();
  // A symbol over a line of text: the bodies of an invitation that is over.
  QWidget* buildOutcome(const QString& name, const QString& symbol, int size, const QColor& color,
                        QLabel*& text);
  QWidget* buildEnded();
  QWidget* buildQuestion();
  QWidget* buildCode();
  void render();
  void renderExpiry();
  // Ends the invitation once, when the sheet goes away.
  void disappear();

  ViewerService& viewer_;
  const PairedHost host_;
  Clock& clock_;
  invite_view::Body body_ = invite_view::Body::progress;
  bool appeared_ = false;
  bool gone_ = false;
  Timer tick_;

  QVBoxLayout* bodyLayout_;
  QWidget* progress_;
  QLabel* progressText_;
  QWidget* added_;
  QLabel* addedText_;
  QWidget* ended_;
  QLabel* endedText_;
  QWidget* question_;
  kit::SymbolView* askSymbol_;
  QLabel* questionText_;
  QWidget* code_;
  kit::QRCodeView* qr_;
  QLabel* codeText_;
  QLabel* expiry_;
  QPushButton* bottom_;
};

}  // namespace qm
