// The host menu panel's "After a restart": whether this computer comes back by
// itself, reachable, and the actions that make it so.
#include "core/MainThread.h"
#include "host/ui/HostMenuView.h"
#include "host/ui/HostMenuViewDetail.h"
#include "host/ui/PaneGuideView.h"
#include "kit/Alert.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/Symbol.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThreadPool>

namespace qm {

using hostmenu::mediumFont;
using hostmenu::setVisibleIfChanged;
using kit::ControlSize;
using kit::TextStyle;
using panel::ReadinessRow;

// Builds only the frame: a heading with an overall mark and an empty layout. renderAfterRestart
// sets the mark and fills the rows from the latest readiness snapshot.
QWidget* HostMenuView::buildAfterRestart() {
  afterRestart_ = new QWidget(this);
  afterRestart_->setObjectName(QStringLiteral("after-restart"));
  auto* stack = new QVBoxLayout(afterRestart_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->addWidget(kit::label(tr("After a restart"), mediumFont(TextStyle::Subheadline)));
  header->addStretch(1);
  afterRestartMark_ = new kit::SymbolView({}, 14, {}, afterRestart_);
  afterRestartMark_->setObjectName(QStringLiteral("after-restart-mark"));
  header->addWidget(afterRestartMark_);
  stack->addLayout(header);
  readinessRows_ = new QVBoxLayout;
  readinessRows_->setSpacing(6);
  stack->addLayout(readinessRows_);
  return afterRestart_;
}

// Shows the stored snapshot and checks nothing itself. Until the first background check has
// delivered one, the whole section stays hidden.
void HostMenuView::renderAfterRestart() {
  setVisibleIfChanged(afterRestart_, readiness_.has_value());
  if (!readiness_) return;
  // Where the keys are kept counts towards the overall mark as well, so it is passed along with
  // the snapshot both here and for the rows.
  const bool good = panel::readinessAllGood(*readiness_, keyPlace());
  afterRestartMark_->setSymbol(good ? QStringLiteral("checkmark.circle.fill")
                                    : QStringLiteral("exclamationmark.circle"));
  afterRestartMark_->setColor(good ? kit::color::green() : kit::color::orange());
  afterRestartMark_->setAccessibleName(good ? QStringLiteral("all good") : QStringLiteral("needs attention"));

  const PaneGuide usersPane = deps_.readiness->paneGuide(SettingsPane::UsersAndGroups);
  const auto rows = panel::readinessRows(*readiness_, usersPane, keyPlace());
  // Equal rows keep their widgets, which preserves a text selection or an opened guide. The
  // overall mark is set above this return, so it is refreshed either way.
  if (rows == shownRows_) return;
  shownRows_ = rows;
  // takeAt only detaches an item from the layout, so the row widget and the item are deleted
  // separately. It returns null once the layout is empty, which ends the loop.
  while (QLayoutItem* item = readinessRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const ReadinessRow& r : rows) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("readiness-row"));
    row->setAccessibleName(r.title);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* h = new QHBoxLayout;
    h->setSpacing(6);
    column->addLayout(h);
    auto* mark = new kit::SymbolView(r.done ? QStringLiteral("checkmark") : QStringLiteral("circle"), 10,
                                     r.done ? kit::color::green() : kit::color::gray());
    mark->setObjectName(QStringLiteral("readiness-mark"));
    mark->setFixedWidth(14);
    h->addWidget(mark);
    h->addWidget(kit::label(r.title, kit::textFont(TextStyle::Caption)), 1);
    if (!r.detail.isEmpty()) {
      // Under the title, past the mark; selectable, since it names a file.
      auto* detail = kit::label(r.detail, kit::textFont(TextStyle::Caption), true, true);
      detail->setObjectName(QStringLiteral("readiness-detail"));
      detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
      // The indent is the mark's fixed width plus the row's spacing, 14 + 6 = 20, which lines the
      // detail up with the title. Change it together with the mark's width.
      detail->setContentsMargins(14 + h->spacing(), 0, 0, 0);
      column->addWidget(detail);
    }
    if (r.action != ReadinessRow::Action::None) {
      auto* turnOn = kit::button(tr("Turn on"), ControlSize::Mini);
      turnOn->setObjectName(QStringLiteral("readiness-turn-on"));
      h->addWidget(turnOn);
      if (r.action == ReadinessRow::Action::UsersAndGroups) {
        // The desktop's users settings, or where it has none, the display
        // manager's file.
        auto* guide = new PaneGuideView(usersPane, TextStyle::Caption, row);
        column->addWidget(guide);
        // The handler can hold the guide as a plain pointer because guide and button are both
        // children of this row and are deleted with it.
        connect(turnOn, &QPushButton::clicked, this,
                [this, guide] { guide->openOrShow(*deps_.readiness, SettingsPane::UsersAndGroups); });
      } else {
        // The action is captured by value, since r refers to the local list of rows, which is gone
        // by the time of a click.
        connect(turnOn, &QPushButton::clicked, this,
                [this, action = r.action] { runReadinessAction(action); });
      }
    }
    readinessRows_->addWidget(row);
  }
}

// Runs on the main thread, from a row's “Turn on”. No branch edits the rows directly: a new
// snapshot or a render brings the change into view.
void HostMenuView::runReadinessAction(ReadinessRow::Action action) {
  switch (action) {
    case ReadinessRow::Action::None:
      return;
    case ReadinessRow::Action::OpenAtLogin:
      deps_.readiness->setOpenAtLogin(true);
      // The new check runs in the background, so the row keeps its old state until that result is
      // stored.
      refresh();
      return;
    case ReadinessRow::Action::PowerFailureRestart: {
      // It may wait for an administrator's password: in the background, and
      // whatever came of it, the next snapshot tells.
      auto port = deps_.readiness;
      // The task may outlast the panel. Its copy of the shared pointer keeps the port alive, while
      // the QPointer turns null when the panel is destroyed. The latter is tested only back on the
      // main thread, where widgets live and die.
      QPointer<HostMenuView> self(this);
      QThreadPool::globalInstance()->start([port, self] {
        port->enablePowerFailureRestart();
        postToMain([self] {
          if (self) self->refresh();
        });
      });
      return;
    }
    case ReadinessRow::Action::UsersAndGroups:
      return;  // the row's guide runs it
    case ReadinessRow::Action::KeysToFiles:
      moveKeysToFiles();
      return;
  }
}

// Asks first and moves the keys only on “move”; any other answer changes nothing. Without a key
// store there is nothing to ask about.
void HostMenuView::moveKeysToFiles() {
  if (!deps_.keys) return;
  const panel::KeysToFilesText text = panel::keysToFilesText();
  kit::Alert* alert = showAlert(QStringLiteral("keys-to-files-alert"), text.message, text.informative,
                                QStringLiteral("move"), text.confirm);
  connect(alert, &kit::Alert::answered, this, [this](const QString& answer) {
    if (answer != QLatin1String("move") || !deps_.keys) return;
    QPointer<HostMenuView> self(this);
    // The callback may come after the panel is gone, hence the guarded pointer instead of this.
    deps_.keys->moveToFiles([self](bool moved, const QString& why) {
      if (!self) return;
      // Rendering comes before the result is examined, so the panel reflects the key store's state
      // after a failure too, behind the alert that gives the reason.
      self->render();
      if (moved) return;
      self->showAlert(QStringLiteral("keys-not-moved-alert"), panel::keysToFilesText().failedMessage,
                      panel::keysNotMovedText(why), {}, {});
    });
  });
}

}  // namespace qm
