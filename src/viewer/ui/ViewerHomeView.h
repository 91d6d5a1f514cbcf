#pragma once

#include "core/Clock.h"
#include "kit/Alert.h"
#include "viewer/ViewerService.h"
#include "viewer/ui/InviteView.h"
#include "viewer/ui/PairSheet.h"
#include "viewer/ui/ViewerHomeModel.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace qm {

namespace kit {
class RoundedPanel;
}
class HostRow;

// The content of the viewer window (the application puts it in its own
// window; shown alone it is a window itself): the hosts this device is paired with, each with its
// presence, "Connect" and a menu; the empty state; "Add Computer" in the
// toolbar. While the keys are not known (the keyring locked, not created yet,
// or still being read) it shows that instead of any list, with the keyring's
// own unlock or create action, and offers no pairing; nor does it with a
// temporary identity, which the box above the list says.
// It opens the pairing-code sheet, the invitation sheet (both window-modal
// over it), the forget confirmation and the offline explanation. It never
// connects by itself: choosing an online host calls `openSession`, which the
// application supplies. It observes the service and re-renders on every
// change; closing it only hides it.
//
// Object names: "viewer-home", "toolbar", the action "add-mac", "empty-state",
// "enter-pairing-code", "keys-state" (its texts "keys-state-title" and
// "keys-state-text", its button "keys-state-action"), "identity-notice",
// "paired-list-notice" and "unsaved-changes-notice" (each with its texts
// "<name>-title" and "<name>-text", and the last its button
// "unsaved-changes-notice-action"), "host-list" (its rows: see HostRow),
// "forget-alert" (answers "forget", "cancel"), "offline-alert" (answers
// "pair-again" where pairing is offered, "done"); the sheets name themselves.
class ViewerHomeView : public QWidget {
  Q_OBJECT
 public:
  using OpenSession = std::function<void(const PairedHost& host)>;

  ViewerHomeView(ViewerService& viewer, OpenSession openSession, QWidget* parent = nullptr);
  // With the clock and scheduler the invitation's countdown runs on.
  ViewerHomeView(ViewerService& viewer, OpenSession openSession, Clock& clock, Scheduler& scheduler,
                 QWidget* parent = nullptr);
  ~ViewerHomeView() override;

  // --- what the buttons and menus do
  // Opens the pairing-code sheet (or fronts the one that is open).
  void showPairSheet();
  // Opens the invitation sheet for `host`.
  void showInviteSheet(const PairedHost& host);
  // Asks whether to forget `host`.
  void confirmForget(const PairedHost& host);
  // "Connect": opens a session with an online host, else explains.
  void connectOrExplain(const HostRowModel& row);

  // --- what is shown over the window, null when nothing
  PairSheet* pairSheet() const { return pairSheet_; }
  InviteView* inviteSheet() const { return inviteSheet_; }
  kit::Alert* forgetAlert() const { return forgetAlert_; }
  kit::Alert* offlineAlert() const { return offlineAlert_; }
  // The row of a host, or null.
  HostRow* rowFor(const QString& hostID) const { return rows_.value(hostID); }

 private:
  QWidget* buildToolbar();
  QWidget* buildEmptyState();
  QWidget* buildKeysState();
  // The boxes above the pages (the identity, a stored list of computers that
  // could not be read, changes not saved yet); returns what holds them.
  QWidget* buildNotices();
  QWidget* buildList();
  void refresh();
  void showOfflineAlert(const PairedHost& host);
  // A window-modal alert over this window, kept in `slot` (an earlier one
  // there is withdrawn).
  kit::Alert* newAlert(QPointer<kit::Alert>& slot, const QString& name, const QString& message,
                       const QString& informative);

  ViewerService& viewer_;
  OpenSession openSession_;
  Clock& clock_;
  Scheduler& scheduler_;

  QAction* addMac_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QWidget* emptyState_ = nullptr;
  QPushButton* enterCode_ = nullptr;
  QWidget* keysState_ = nullptr;
  // A tinted box above the list: a title, a wrapped line and a button when
  // there is something to press (it asks the key store to unlock, or to make
  // the keyring).
  struct TintedNotice {
    kit::RoundedPanel* box = nullptr;
    QLabel* title = nullptr;
    QLabel* text = nullptr;
    QPushButton* action = nullptr;
  };
  TintedNotice buildNotice(const QString& id);
  void showNotice(const TintedNotice& notice, const std::optional<KeysNotice>& texts);
  QWidget* notices_ = nullptr;
  TintedNotice identityNotice_;
  TintedNotice listNotice_;
  TintedNotice unsavedNotice_;
  QLabel* keysTitle_ = nullptr;
  QLabel* keysText_ = nullptr;
  QPushButton* keysAction_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QHash<QString, HostRow*> rows_;

  QPointer<PairSheet> pairSheet_;
  QPointer<InviteView> inviteSheet_;
  QPointer<kit::Alert> forgetAlert_;
  QPointer<kit::Alert> offlineAlert_;
};

}  // namespace qm
