// The panel as a whole: its parts in order, the header with the status, the
// keep-awake switch and the footer, what it reads of the system while it is
// shown, and its alerts. Each other part is in a file of its own:
// HostMenuViewNotices.cpp (what stops sharing), HostMenuViewDevices.cpp (the
// viewer in control and the paired devices), HostMenuViewPairing.cpp (the
// open code) and HostMenuViewRestart.cpp (after a restart).
#include "host/ui/HostMenuView.h"

#include "core/MainThread.h"
#include "host/ui/HostMenuViewDetail.h"
#include "kit/Alert.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Dot.h"
#include "kit/Fonts.h"
#include "kit/Switch.h"
#include "kit/Symbol.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>

namespace qm {

using kit::ControlSize;
using kit::TextStyle;

namespace {

QColor statusColor(panel::StatusColor c) {
  switch (c) {
    case panel::StatusColor::Gray:
      return kit::color::gray();
    case panel::StatusColor::Yellow:
      return kit::color::yellow();
    case panel::StatusColor::Green:
      return kit::color::green();
    case panel::StatusColor::Orange:
      return kit::color::orange();
  }
  // Reached only by a value outside the cases above; without it such a value would run off the end
  // of a function that must return a colour.
  return kit::color::gray();
}

}  // namespace

// --- construction

HostMenuView::HostMenuView(Deps deps, Actions actions, QWidget* parent)
    : QWidget(parent),
      deps_(std::move(deps)),
      actions_(std::move(actions)),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      scheduler_(deps_.scheduler ? *deps_.scheduler : Scheduler::system()) {
  setObjectName(QStringLiteral("host-menu"));
  // Permissions and time are set before the first render, because the header's status is worked
  // out from both members.
  permissions_ = panel::PermissionState::read(deps_.permissions);
  now_ = wallNow();
  build();

  HostService& host = deps_.host;
  // Each of these signals leads to a full render that reads the state afresh, so it does not
  // matter which one fired or in what order. The braced list needs one common pointer type, so a
  // signal with other parameters has to be connected separately.
  for (auto signal :
       {&HostService::signalingChanged, &HostService::pairingChanged, &HostService::viewersChanged,
        &HostService::unsavedChangesChanged, &HostService::activeChanged, &HostService::pairingNoticeChanged,
        &HostService::unreachableSinceChanged, &HostService::captureBlockedChanged,
        &HostService::keepAwakeChanged, &HostService::identityChanged})
    connect(&host, signal, this, &HostMenuView::render);
  if (deps_.keys) connect(deps_.keys, &KeyStoreStatus::changed, this, &HostMenuView::render);
  // The connections report later changes only; this call fills the panel with the state as it is
  // now.
  render();
}

KeyStoreState HostMenuView::keyState() const {
  // The key status is optional: without it the state counts as Ready, while the place below stays
  // Unknown.
  return deps_.keys ? deps_.keys->state() : KeyStoreState::Ready;
}

KeyPlace HostMenuView::keyPlace() const {
  return deps_.keys ? deps_.keys->place() : KeyPlace::Unknown;
}

HostMenuView::~HostMenuView() {
  // A question shown on its own, not over the panel's window, goes with it.
  if (alert_ && !alert_->parent()) delete alert_.data();
}

// Goes through the clock from the deps, so a clock passed in there also governs the times the
// panel shows.
QDateTime HostMenuView::wallNow() const {
  return QDateTime::fromMSecsSinceEpoch(clock_.wallMs(), Qt::UTC);
}

// The order of these calls is the order of the parts from top to bottom. It has to run once,
// before the first render, since the render methods use the widgets made here without checking for
// null.
void HostMenuView::build() {
  setFixedWidth(kWidth);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(14, 14, 14, 14);
  root->setSpacing(12);
  root->addWidget(buildHeader());
  root->addWidget(buildSignalingProblem());
  root->addWidget(buildKeyNotice());
  root->addWidget(buildSessionNotice());
  root->addWidget(buildChecklist());
  root->addWidget(buildCaptureBlocked());
  root->addWidget(buildActiveViewer());
  // Takes the column itself instead of returning a widget, so it must be called exactly at the
  // place where its parts belong.
  buildPairing(root);
  root->addWidget(buildDevices());
  root->addWidget(kit::divider(this));
  root->addWidget(buildAfterRestart());
  root->addWidget(buildKeepAwake());
  root->addWidget(buildFooter());
}

// --- header

QWidget* HostMenuView::buildHeader() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  dot_ = new kit::Dot(8, header);
  dot_->setObjectName(QStringLiteral("status-dot"));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(kit::label(QStringLiteral("Quillomere"), kit::textFont(TextStyle::Headline)));
  statusText_ = kit::label({}, kit::textFont(TextStyle::Caption), true, true);
  statusText_->setObjectName(QStringLiteral("status-text"));
  texts->addWidget(statusText_);
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  return header;
}

// Combines the host's live state with the cached permissions_ and now_, so whoever changes those
// two must render afterwards for the header to follow.
void HostMenuView::renderHeader() {
  const HostService& host = deps_.host;
  const panel::Status status =
      panel::status(host.signaling(), permissions_, host.captureBlocked(), host.unreachableSince(), now_,
                    keyState(), host.identityStored(), host.identityTemporary());
  dot_->setColor(statusColor(status.color));
  // The dot shows its meaning by colour alone; the name gives screen readers the same text.
  dot_->setAccessibleName(status.text);
  statusText_->setText(status.text);
}

// --- keep-awake and footer

QWidget* HostMenuView::buildKeepAwake() {
  auto* row = new QWidget(this);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  const QString text = tr("Keep this computer awake");
  h->addWidget(kit::label(text, kit::textFont(TextStyle::Subheadline)));
  h->addStretch(1);
  keepAwake_ = new kit::Switch(row);
  keepAwake_->setObjectName(QStringLiteral("keep-awake"));
  keepAwake_->setAccessibleName(text);
  connect(keepAwake_, &kit::Switch::toggled, this, [this](bool on) { deps_.host.setKeepAwake(on); });
  h->addWidget(keepAwake_);
  return row;
}

void HostMenuView::renderKeepAwake() {
  const bool on = deps_.host.keepAwake();
  if (keepAwake_->isChecked() != on) {
    // A switch set from code emits toggled too, which would send the host the value it has just
    // reported. With the signals blocked, only the user's own toggling reaches setKeepAwake.
    const QSignalBlocker quiet(keepAwake_);
    keepAwake_->setChecked(on);
  }
}

QWidget* HostMenuView::buildFooter() {
  auto* footer = new QWidget(this);
  auto* h = new QHBoxLayout(footer);
  h->setContentsMargins(0, 0, 0, 0);
  auto* viewer = kit::button(tr("Connect to a Computer…"), ControlSize::Small);
  viewer->setObjectName(QStringLiteral("connect-to-a-mac"));
  connect(viewer, &QPushButton::clicked, this, [this] {
    // Actions may be left empty, and calling an empty std::function throws, so each one is tested
    // before use.
    if (actions_.openViewer) actions_.openViewer();
  });
  h->addWidget(viewer);
  h->addStretch(1);

  more_ = new QToolButton(footer);
  more_->setObjectName(QStringLiteral("more-menu"));
  more_->setAccessibleName(tr("More"));
  more_->setAutoRaise(true);
  // The menu opens at once on a press; the button has no click action of its own.
  more_->setPopupMode(QToolButton::InstantPopup);
  more_->setIcon(kit::symbolIcon(QStringLiteral("ellipsis.circle"), kit::color::secondary(this)));
  more_->setIconSize(QSize(16, 16));
  more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  auto* menu = new QMenu(more_);
  menu->setObjectName(QStringLiteral("more-menu-items"));
  // Captures the menu by reference, which is fine only because it is called while the footer is
  // being built. The action itself is moved into the connection, which ends with the view.
  auto add = [&](const QString& id, const QString& text, std::function<void()> act) {
    QAction* a = menu->addAction(text);
    a->setObjectName(id);
    connect(a, &QAction::triggered, this, std::move(act));
  };
  add(QStringLiteral("menu-setup-guide"), tr("Setup Guide…"), [this] {
    if (actions_.openSetup) actions_.openSetup();
  });
  add(QStringLiteral("menu-check-for-updates"), tr("Check for Updates…"), [this] {
    if (actions_.checkForUpdates) actions_.checkForUpdates();
  });
  add(QStringLiteral("menu-privacy-policy"), tr("Privacy Policy"), [this] {
    // Unlike the other entries, this one still works without an action: it opens the policy's
    // address in the desktop's browser.
    if (actions_.openPrivacyPolicy)
      actions_.openPrivacyPolicy();
    else
      QDesktopServices::openUrl(QUrl(QString::fromLatin1(kPrivacyPolicyUrl)));
  });
  menu->addSeparator();
  add(QStringLiteral("menu-quit"), tr("Quit Quillomere"), [this] { confirmQuit(); });
  menu->addSeparator();
  QAction* version = menu->addAction(panel::versionLine(QCoreApplication::applicationVersion()));
  version->setObjectName(QStringLiteral("menu-version"));
  // Disabled because the entry is there to be read, with nothing to trigger.
  version->setEnabled(false);
  more_->setMenu(menu);
  h->addWidget(more_);
  return footer;
}

// Returns as soon as the question is up; the answer arrives later through the signal. Only the id
// "quit" quits, so Cancel and Escape leave the program running.
void HostMenuView::confirmQuit() {
  kit::Alert* alert =
      showAlert(QStringLiteral("quit-alert"), tr("Quit Quillomere?"),
                tr("Your devices cannot reach this computer until Quillomere is opened again."),
                QStringLiteral("quit"), tr("Quit"));
  connect(alert, &kit::Alert::answered, this, [this](const QString& answer) {
    if (answer == QLatin1String("quit") && actions_.quit) actions_.quit();
  });
}

// --- state

void HostMenuView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A panel shown again after a while starts from the present, not from the
  // moment it was last hidden.
  now_ = wallNow();
  // Needs now_ to be set already, because it renders right away.
  refresh();
  // Ticks run only while the panel is shown: hiding it resets the timer, and the next show starts
  // a new one.
  tick_ = scheduler_.every(kTick, kTick, [this] { onTick(wallNow()); });
}

void HostMenuView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  tick_.reset();
}

// Renders at once with the readiness known so far, then checks it again on a pool thread, so that
// a slow check does not hold up the panel. The answer comes back to the main thread and causes a
// second render.
void HostMenuView::refresh() {
  permissions_ = panel::PermissionState::read(deps_.permissions);
  render();
  const quint64 asked = ++readinessAsked_;
  // The task gets its own copy of the port and does not reach into deps_, since the view may be
  // destroyed while the check is running.
  auto port = deps_.readiness;
  // The pool thread only carries this pointer along. It is tested on the main thread, where
  // widgets are destroyed, so the view cannot vanish between the test and the call.
  QPointer<HostMenuView> self(this);
  QThreadPool::globalInstance()->start([port, self, asked] {
    const RebootReadiness readiness = port->check();
    postToMain([self, asked, readiness] {
      if (self) self->storeReadiness(asked, readiness);
    });
  });
}

void HostMenuView::storeReadiness(quint64 asked, const RebootReadiness& readiness) {
  // A check that started earlier but took longer than a later one must not
  // replace the later one's answer.
  if (asked <= readinessStored_) return;
  readinessStored_ = asked;
  readiness_ = readiness;
  render();
  // Emitted last, so that listeners find both the stored value and the rendered panel up to date.
  emit readinessChanged();
}

// Renders even when the permissions are unchanged, because the status also depends on the time.
// The readiness check is not repeated here, only in refresh.
void HostMenuView::onTick(const QDateTime& now) {
  now_ = now;
  const auto permissions = panel::PermissionState::read(deps_.permissions);
  if (permissions != permissions_) permissions_ = permissions;
  render();
}

// --- rendering

void HostMenuView::render() {
  renderHeader();
  renderNotices();
  renderActiveViewer();
  renderPairing();
  renderDevices();
  renderAfterRestart();
  renderKeepAwake();
}

// --- alerts

kit::Alert* HostMenuView::showAlert(const QString& name, const QString& message, const QString& informative,
                                    const QString& confirmId, const QString& confirmText) {
  // One question at a time: a new one closes the one before it.
  if (alert_) alert_->dismiss();
  // Over the panel's window while it shows; asked from elsewhere (the tray
  // icon's menu) while the panel is closed, on its own.
  auto* alert = new kit::Alert(window()->isVisible() ? window() : nullptr);
  alert->setObjectName(name);
  alert->setWindowRole(name);
  // The alert deletes itself once closed, so callers connect to it straight away and do not hold
  // on to the returned pointer.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  // Blocks the program's other windows even when the alert has no parent to stand over.
  alert->setWindowModality(Qt::ApplicationModal);
  alert->setMessageText(message);
  alert->setInformativeText(informative);
  if (confirmId.isEmpty()) {
    // Nothing to decide: one button that only closes it.
    alert->addButton(QStringLiteral("ok"), tr("OK"));
    alert->setDefaultButton(QStringLiteral("ok"));
    alert->setEscapeButton(QStringLiteral("ok"));
  } else {
    // "Cancel" first: it stands rightmost and answers Return and Escape.
    alert->addButton(QStringLiteral("cancel"), tr("Cancel"));
    alert->addButton(confirmId, confirmText);
    alert->setDefaultButton(QStringLiteral("cancel"));
    alert->setEscapeButton(QStringLiteral("cancel"));
  }
  alert_ = alert;
  // Does not wait for an answer, which is why the caller can still connect to answered after this
  // method returns.
  alert->show();
  alert->raise();
  alert->activateWindow();
  return alert;
}

}  // namespace qm
