/*
 * Builds the viewer's home window once and then keeps it matched to the service. The constructor
 * makes the toolbar, the notice boxes and three stacked pages, then connects the service's and key
 * store's change signals to one refresh(), which rereads their state through the functions of
 * ViewerHomeModel and picks the page. Rows are reused by host id, so a change updates them in
 * place. Clicks lead to sheets, alerts or the caller's openSession callback. Open sheets and
 * alerts are held in guarded pointers that turn null when Qt deletes them, so they can be tested
 * before use.
 */
#include "viewer/ui/ViewerHomeView.h"

#include "kit/Alert.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/RoundedPanel.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"
#include "viewer/ui/HostRow.h"
#include "viewer/ui/InviteView.h"
#include "viewer/ui/PairSheet.h"

#include <QAction>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolBar>

namespace qm {

namespace {
constexpr int kDescriptionWidth = 300;
}

// Delegates with the system clock and scheduler, so both constructors share a single setup path.
ViewerHomeView::ViewerHomeView(ViewerService& viewer, OpenSession openSession, QWidget* parent)
    : ViewerHomeView(viewer, std::move(openSession), Clock::system(), Scheduler::system(), parent) {}

// The service, clock and scheduler are kept as references and must outlive this view. The clock
// and scheduler are used here just to be handed to the invitation sheet.
ViewerHomeView::ViewerHomeView(ViewerService& viewer, OpenSession openSession, Clock& clock,
                               Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      viewer_(viewer),
      openSession_(std::move(openSession)),
      clock_(clock),
      scheduler_(scheduler) {
  setObjectName(QStringLiteral("viewer-home"));
  setWindowTitle(QStringLiteral("Quillomere"));
  setMinimumSize(360, 280);
  resize(440, 360);

  // The build calls have to come before the first refresh(): it dereferences the action, buttons,
  // labels and row layout they create without checking for null.
  QWidget* toolbar = buildToolbar();
  pages_ = new QStackedWidget(this);
  emptyState_ = buildEmptyState();
  keysState_ = buildKeysState();
  list_ = buildList();
  pages_->addWidget(emptyState_);
  pages_->addWidget(keysState_);
  pages_->addWidget(list_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(toolbar);
  layout->addWidget(buildNotices());
  // The stretch of 1 gives the pages whatever height is left, so a notice box that appears takes
  // its room from the page and not from the toolbar.
  layout->addWidget(pages_, 1);

  // Each signal leads to the same full rendering, which takes nothing from the signal itself.
  // Their order therefore doesn't matter, and a repeated one just renders the same state again.
  connect(&viewer_, &ViewerService::hostsChanged, this, &ViewerHomeView::refresh);
  connect(&viewer_, &ViewerService::unsavedChangesChanged, this, &ViewerHomeView::refresh);
  connect(&viewer_, &ViewerService::onlineChanged, this, &ViewerHomeView::refresh);
  connect(&viewer_, &ViewerService::signalingChanged, this, &ViewerHomeView::refresh);
  connect(&viewer_, &ViewerService::identityChanged, this, &ViewerHomeView::refresh);
  // A service may have no key store; the unlock buttons and the prompting checks test for that
  // too.
  if (viewer_.keyStore())
    connect(viewer_.keyStore(), &KeyStoreStatus::changed, this, &ViewerHomeView::refresh);
  // Renders the state as it is now, since the signals above report later changes only.
  refresh();
}

ViewerHomeView::~ViewerHomeView() = default;

QWidget* ViewerHomeView::buildToolbar() {
  auto* toolbar = new QToolBar(this);
  toolbar->setObjectName(QStringLiteral("toolbar"));
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toolbar->setIconSize(QSize(16, 16));
  // The window's main action stands at the toolbar's trailing end.
  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  // refresh() enables and disables the action, and the toolbar button follows it. The empty
  // state's button is a separate widget and has to be switched alongside it.
  addMac_ = toolbar->addAction(kit::symbolIcon(QStringLiteral("plus"), palette().color(QPalette::WindowText)),
                               tr("Add Computer"));
  addMac_->setObjectName(QStringLiteral("add-mac"));
  // Toolbar buttons take no focus by default; this one must be reachable by Tab.
  toolbar->widgetForAction(addMac_)->setFocusPolicy(Qt::TabFocus);
  toolbar->widgetForAction(addMac_)->setObjectName(QStringLiteral("add-mac-button"));
  connect(addMac_, &QAction::triggered, this, &ViewerHomeView::showPairSheet);
  return toolbar;
}

QWidget* ViewerHomeView::buildEmptyState() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("empty-state"));
  auto* symbol =
      new kit::SymbolView(QStringLiteral("desktopcomputer"), 44, kit::color::secondary(this), page);
  QLabel* label = kit::label(tr("No computers yet"), kit::textFont(kit::TextStyle::Title2, QFont::Bold),
                             false, false, page);
  label->setAlignment(Qt::AlignHCenter);
  QLabel* description =
      kit::label(tr("On the computer you want to reach, open Quillomere from its icon in the tray "
                    "and choose Add device."),
                 kit::textFont(kit::TextStyle::Body), true, true, page);
  description->setAlignment(Qt::AlignHCenter);
  // The fixed width makes the wrapped height predictable, so the minimum height can be computed
  // for exactly this width.
  description->setFixedWidth(kDescriptionWidth);
  // A centred item gets its size hint, whose height QLabel works out for a
  // width of its own choosing: without this the last line is cut off.
  description->setMinimumHeight(description->heightForWidth(kDescriptionWidth));
  enterCode_ = new QPushButton(tr("Enter pairing code"), page);
  enterCode_->setObjectName(QStringLiteral("enter-pairing-code"));
  connect(enterCode_, &QPushButton::clicked, this, &ViewerHomeView::showPairSheet);

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(8);
  // Equal stretches above and below the contents keep them vertically centred at any window
  // height.
  layout->addStretch(1);
  layout->addWidget(symbol, 0, Qt::AlignHCenter);
  layout->addSpacing(4);
  layout->addWidget(label, 0, Qt::AlignHCenter);
  layout->addWidget(description, 0, Qt::AlignHCenter);
  layout->addSpacing(8);
  layout->addWidget(enterCode_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return page;
}

// Title, text and button text start out empty because they depend on why the keys are not known.
// refresh() fills them in, and must then set the text's minimum height, which can't be worked out
// here.
QWidget* ViewerHomeView::buildKeysState() {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("keys-state"));
  auto* symbol = new kit::SymbolView(QStringLiteral("lock.shield"), 44, kit::color::secondary(this), page);
  keysTitle_ = kit::label({}, kit::textFont(kit::TextStyle::Title2, QFont::Bold), false, false, page);
  keysTitle_->setObjectName(QStringLiteral("keys-state-title"));
  keysTitle_->setAlignment(Qt::AlignHCenter);
  keysText_ = kit::label({}, kit::textFont(kit::TextStyle::Body), true, true, page);
  keysText_->setObjectName(QStringLiteral("keys-state-text"));
  keysText_->setAlignment(Qt::AlignHCenter);
  keysText_->setFixedWidth(kDescriptionWidth);
  keysAction_ = new QPushButton(page);
  keysAction_->setObjectName(QStringLiteral("keys-state-action"));
  // The key store is looked up at the time of the click. Nothing is updated here: a change the
  // store reports comes back through its changed signal to refresh().
  connect(keysAction_, &QPushButton::clicked, this, [this] {
    if (viewer_.keyStore()) viewer_.keyStore()->unlock();
  });

  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(8);
  layout->addStretch(1);
  layout->addWidget(symbol, 0, Qt::AlignHCenter);
  layout->addSpacing(4);
  layout->addWidget(keysTitle_, 0, Qt::AlignHCenter);
  layout->addWidget(keysText_, 0, Qt::AlignHCenter);
  layout->addSpacing(8);
  layout->addWidget(keysAction_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  return page;
}

// Makes one hidden, empty box whose parts are named after `id`: "identity-notice" gives
// "identity-notice-title", "identity-notice-text" and "identity-notice-action". The widgets
// created without a parent are adopted by the box when its layout takes them, so the box owns them
// all and the returned struct holds plain pointers.
ViewerHomeView::TintedNotice ViewerHomeView::buildNotice(const QString& id) {
  TintedNotice notice;
  notice.box = new kit::RoundedPanel(this);
  notice.box->setObjectName(id);
  notice.box->setRadius(8);
  notice.box->setFill(kit::color::withAlpha(kit::color::orange(), 0.12));
  const QFont font = kit::textFont(kit::TextStyle::Headline, QFont::Medium);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(4);
  // Sized to the title's font height and aligned to the top, so the symbol stays beside the first
  // line when the title runs over several.
  heading->addWidget(new kit::SymbolView(QStringLiteral("exclamationmark.triangle.fill"),
                                         QFontMetrics(font).height(), kit::color::orange()),
                     0, Qt::AlignTop);
  notice.title = kit::label({}, font, false, true);
  notice.title->setObjectName(id + QStringLiteral("-title"));
  kit::setTextColor(notice.title, kit::color::orange());
  heading->addWidget(notice.title, 1);
  notice.text = kit::label({}, kit::textFont(kit::TextStyle::Callout), true, true);
  notice.text->setObjectName(id + QStringLiteral("-text"));
  notice.action = new QPushButton(notice.box);
  notice.action->setObjectName(id + QStringLiteral("-action"));
  connect(notice.action, &QPushButton::clicked, this, [this] {
    if (viewer_.keyStore()) viewer_.keyStore()->unlock();
  });
  // Hidden explicitly, as is the box below: otherwise the button would appear together with its
  // parent, and showNotice() compares against this state to decide whether anything has to change.
  notice.action->hide();
  auto* stack = new QVBoxLayout(notice.box);
  stack->setContentsMargins(12, 10, 12, 10);
  stack->setSpacing(4);
  stack->addLayout(heading);
  stack->addWidget(notice.text);
  stack->addWidget(notice.action, 0, Qt::AlignLeft);
  notice.box->hide();
  return notice;
}

// The order of the boxes in the layout is their order on screen when several show at once.
QWidget* ViewerHomeView::buildNotices() {
  identityNotice_ = buildNotice(QStringLiteral("identity-notice"));
  listNotice_ = buildNotice(QStringLiteral("paired-list-notice"));
  unsavedNotice_ = buildNotice(QStringLiteral("unsaved-changes-notice"));
  // Apart from the window's edges and the toolbar.
  notices_ = new QWidget(this);
  auto* margins = new QVBoxLayout(notices_);
  margins->setContentsMargins(12, 8, 12, 4);
  margins->setSpacing(8);
  margins->addWidget(identityNotice_.box);
  margins->addWidget(listNotice_.box);
  margins->addWidget(unsavedNotice_.box);
  // The holder is hidden as well as its boxes, since its margins alone would leave 8 + 4 = 12
  // pixels of blank space under the toolbar.
  notices_->hide();
  return notices_;
}

// Fills and shows the box when there are texts and hides it when there are none. A hidden box
// keeps its old texts, which are replaced before it shows again.
void ViewerHomeView::showNotice(const TintedNotice& notice, const std::optional<KeysNotice>& texts) {
  if (texts) {
    notice.title->setText(texts->title);
    notice.text->setText(texts->description);
    notice.action->setText(texts->action);
    // Equal values mean a mismatch: visible (true) with an empty text (true) must be hidden, and
    // hidden (false) with a text to show (false) must be shown. isVisibleTo() asks about the
    // button's own state, so this also works while the box or window is hidden, when isVisible()
    // would be false.
    if (notice.action->isVisibleTo(notice.box) == texts->action.isEmpty())
      notice.action->setVisible(!texts->action.isEmpty());
    // The keyring's own prompt is up: pressing again would only queue another.
    notice.action->setEnabled(!(viewer_.keyStore() && viewer_.keyStore()->prompting()));
  }
  if (notice.box->isVisibleTo(notice.box->parentWidget()) != texts.has_value())
    notice.box->setVisible(texts.has_value());
}

QWidget* ViewerHomeView::buildList() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("host-list"));
  // Lets the content widget follow the viewport's width, which suits the horizontal scroll bar
  // being off; taller content scrolls vertically.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  content->setBackgroundRole(QPalette::Base);
  content->setAutoFillBackground(true);
  rowsLayout_ = new QVBoxLayout(content);
  rowsLayout_->setContentsMargins(0, 4, 0, 4);
  rowsLayout_->setSpacing(0);
  // The stretch stays the last item and pushes the rows to the top. refresh() inserts rows at
  // indexes starting from 0, which keeps them in front of it.
  rowsLayout_->addStretch(1);
  scroll->setWidget(content);
  return scroll;
}

// Renders everything from the service's present state: first the rows, then the keys page, the
// notice boxes, the pairing buttons and at last the current page. The rows are updated even while
// another page covers the list.
void ViewerHomeView::refresh() {
  const QList<HostRowModel> models = hostRows(viewer_);
  QHash<QString, HostRow*> kept;
  for (const HostRowModel& model : models) {
    // take() moves the row out of the old table, so what remains in rows_ after the loop is
    // exactly the rows whose hosts are gone.
    HostRow* row = rows_.take(model.host.id);
    if (row) {
      row->setRow(model);
    } else {
      row = new HostRow(model, rowsLayout_->parentWidget());
      // Connected on creation only; a reused row keeps its connections, and connecting it again
      // would run the handlers twice per click.
      connect(row, &HostRow::connectChosen, this, &ViewerHomeView::connectOrExplain);
      connect(row, &HostRow::inviteChosen, this, [this](const HostRowModel& r) { showInviteSheet(r.host); });
      connect(row, &HostRow::forgetChosen, this, [this](const HostRowModel& r) { confirmForget(r.host); });
    }
    kept.insert(model.host.id, row);
  }
  // Rows of hosts that are gone; later, as one may be reporting its own
  // click right now.
  for (HostRow* gone : std::as_const(rows_)) {
    rowsLayout_->removeWidget(gone);
    // Deletion waits for the event loop, and until then a row already out of the layout would
    // still be painted at its old place.
    gone->hide();
    gone->deleteLater();
  }
  // Drops the pointers to the rows awaiting deletion, so rowFor() can't return one of them.
  rows_ = kept;
  // The service's order, each row followed by a separator but the last.
  for (int i = 0; i < models.size(); ++i) {
    HostRow* row = rows_.value(models[i].host.id);
    // Taking the row out first makes index i exact. With A, B shown and B, A wanted, B moves to 0,
    // then A is put at 1, ahead of the stretch.
    rowsLayout_->removeWidget(row);
    rowsLayout_->insertWidget(i, row);
    row->setSeparatorVisible(i + 1 < models.size());
    row->show();
  }
  const std::optional<KeysNotice> keys = keysNotice(viewer_);
  if (keys) {
    keysTitle_->setText(keys->title);
    if (keysText_->text() != keys->description) {
      keysText_->setText(keys->description);
      // As the empty state's description: a centred label gets its size
      // hint, worked out for a width of its own choosing.
      keysText_->setMinimumHeight(keysText_->heightForWidth(kDescriptionWidth));
    }
    keysAction_->setText(keys->action);
    keysAction_->setVisible(!keys->action.isEmpty());
    // The keyring's own prompt is up: pressing again would only queue another.
    keysAction_->setEnabled(!(viewer_.keyStore() && viewer_.keyStore()->prompting()));
  }
  // While the keys page is up the three boxes get no texts and so disappear: that page already
  // gives the reason, and an unlock button isn't offered twice.
  const std::optional<KeysNotice> identity = keys ? std::nullopt : identityNotice(viewer_);
  const std::optional<KeysNotice> list = keys ? std::nullopt : pairedListNotice(viewer_);
  const std::optional<KeysNotice> unsaved = keys ? std::nullopt : unsavedNotice(viewer_);
  showNotice(identityNotice_, identity);
  showNotice(listNotice_, list);
  showNotice(unsavedNotice_, unsaved);
  const bool anyNotice = identity || list || unsaved;
  if (notices_->isVisibleTo(this) != anyNotice) notices_->setVisible(anyNotice);
  // No pairing before the identity is known (the code's answer is signed
  // with it), nor with a temporary one: the identity's box says why.
  const bool pairing = pairingOffered(viewer_);
  addMac_->setEnabled(pairing);
  enterCode_->setEnabled(pairing);
  // The keys page wins even over an empty list, since without the keys "No computers yet" might be
  // untrue.
  pages_->setCurrentWidget(keys ? keysState_ : models.isEmpty() ? emptyState_ : list_);
}

// Decides by the status in the row's model, so the click does what the row showed when it was
// pressed.
void ViewerHomeView::connectOrExplain(const HostRowModel& row) {
  if (row.connectAction() == HostRowModel::ConnectAction::openSession) {
    // The callback may be empty; choosing an online host then does nothing.
    if (openSession_) openSession_(row.host);
    return;
  }
  showOfflineAlert(row.host);
}

void ViewerHomeView::showPairSheet() {
  // Checked here as well as on the buttons, because the offline alert and outside callers also
  // reach this method.
  if (!pairingOffered(viewer_)) return;
  if (pairSheet_) {
    pairSheet_->raise();
    pairSheet_->activateWindow();
    return;
  }
  pairSheet_ = new PairSheet(viewer_, this);
  pairSheet_->setAttribute(Qt::WA_DeleteOnClose);
  pairSheet_->open();
}

void ViewerHomeView::showInviteSheet(const PairedHost& host) {
  if (inviteSheet_) {
    // One sheet per host: another host's replaces it.
    if (inviteSheet_->host().id == host.id) {
      inviteSheet_->raise();
      return;
    }
    // Closes the other host's sheet before the pointer is set to the new one, which would
    // otherwise leave it open and untracked.
    inviteSheet_->reject();
  }
  inviteSheet_ = new InviteView(viewer_, host, clock_, scheduler_, this);
  inviteSheet_->setAttribute(Qt::WA_DeleteOnClose);
  inviteSheet_->open();
}

kit::Alert* ViewerHomeView::newAlert(QPointer<kit::Alert>& slot, const QString& name, const QString& message,
                                     const QString& informative) {
  // Withdrawn before the slot is overwritten, so at most one alert per slot is up. The forget and
  // offline alerts use separate slots and don't replace each other.
  if (slot) slot->dismiss();
  auto* alert = new kit::Alert(this);
  alert->setObjectName(name);
  alert->setWindowModality(Qt::WindowModal);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  slot = alert;
  return alert;
}

void ViewerHomeView::confirmForget(const PairedHost& host) {
  kit::Alert* alert = newAlert(forgetAlert_, QStringLiteral("forget-alert"),
                               tr("Forget “%1”?").arg(kit::isolatedName(host.name)),
                               tr("To reach it again, you will need to pair it again."));
  alert->addButton(QStringLiteral("cancel"), tr("Cancel"));
  alert->addButton(QStringLiteral("forget"), tr("Forget This Computer"));
  alert->setDestructive(QStringLiteral("forget"));
  alert->setEscapeButton(QStringLiteral("cancel"));
  alert->setDefaultButton(QStringLiteral("cancel"));
  // Captures a copy of the id, since `host` may refer to a row's model that is gone or changed by
  // the time the answer comes. Any answer but "forget" leaves the host alone.
  connect(alert, &kit::Alert::answered, this, [this, id = host.id](const QString& answer) {
    if (answer == QLatin1String("forget")) viewer_.forget(id);
  });
  alert->open();
}

void ViewerHomeView::showOfflineAlert(const PairedHost& host) {
  // Pairing again is said and offered only where it can be done.
  const bool pairing = pairingOffered(viewer_);
  kit::Alert* alert = newAlert(
      offlineAlert_, QStringLiteral("offline-alert"), tr("“%1” is offline").arg(kit::isolatedName(host.name)),
      pairing ? tr("Make sure the computer is on and Quillomere is running there. If it removed this device, "
                   "pair again.")
              : tr("Make sure the computer is on and Quillomere is running there."));
  if (pairing) alert->addButton(QStringLiteral("pair-again"), tr("Pair Again"));
  alert->addButton(QStringLiteral("done"), tr("Done"));
  alert->setEscapeButton(QStringLiteral("done"));
  alert->setDefaultButton(pairing ? QStringLiteral("pair-again") : QStringLiteral("done"));
  connect(alert, &kit::Alert::answered, this, [this](const QString& answer) {
    if (answer == QLatin1String("pair-again")) showPairSheet();
  });
  alert->open();
}

}  // namespace qm
