#include "host/ui/HostMenuView.h"

#include "core/MainThread.h"
#include "host/ui/NoticeBox.h"
#include "host/ui/PaneGuideView.h"
#include "kit/Alert.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Dot.h"
#include "kit/ElidedLabel.h"
#include "kit/Fonts.h"
#include "kit/QRCodeView.h"
#include "kit/RoundedPanel.h"
#include "kit/Switch.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTextDocument>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>
#include <QVariantAnimation>

namespace qm {

using kit::ControlSize;
using kit::TextStyle;
using panel::ReadinessRow;

// --- small widgets of the panel

// A small turning arc: something is under way and nobody knows for how long.
class HostMenuView::Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(16, 16);
    turn_.setStartValue(0.0);
    turn_.setEndValue(360.0);
    turn_.setDuration(1000);
    turn_.setLoopCount(-1);
    QObject::connect(&turn_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
  }

 protected:
  void showEvent(QShowEvent*) override { turn_.start(); }
  void hideEvent(QHideEvent*) override { turn_.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kit::color::secondary(this), 2.0);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const QRectF r = QRectF(rect()).adjusted(2, 2, -2, -2);
    const int start = -static_cast<int>(turn_.currentValue().toDouble() * 16);
    p.drawArc(r, start, 270 * 16);
  }

 private:
  QVariantAnimation turn_;
};

struct HostMenuView::DeviceRow {
  PairedViewer viewer;
  QWidget* widget = nullptr;
  QLabel* lastConnected = nullptr;
};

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
  return kit::color::gray();
}

// Content padded by 10 on a rounded rectangle of `color` at 12 %.
kit::RoundedPanel* tintedBox(const QColor& color, QBoxLayout* content, QWidget* parent) {
  auto* box = new kit::RoundedPanel(parent);
  box->setRadius(8);
  box->setFill(kit::color::withAlpha(color, 0.12));
  content->setContentsMargins(10, 10, 10, 10);
  box->setLayout(content);
  return box;
}

QFont mediumFont(TextStyle style) {
  return kit::textFont(style, QFont::Medium);
}

// A warning's first line: a triangle and the text, in orange.
QBoxLayout* warningHeading(const QString& text) {
  auto* title = new QHBoxLayout;
  title->setSpacing(4);
  const QFont font = mediumFont(TextStyle::Subheadline);
  title->addWidget(new kit::SymbolView(QStringLiteral("exclamationmark.triangle.fill"),
                                       QFontMetrics(font).height(), kit::color::orange()));
  auto* heading = kit::label(text, font);
  kit::setTextColor(heading, kit::color::orange());
  title->addWidget(heading, 1);
  return title;
}

// A name from another device on one line, whole in its tool tip, which takes
// markup when the text looks like it: this one never does.
void showName(kit::ElidedLabel* label, const QString& name) {
  if (label->fullText() == name) return;
  label->setFullText(name);
  label->setAccessibleName(name);
  label->setToolTip(Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal));
}

void setVisibleIfChanged(QWidget* w, bool visible) {
  if (w->isVisibleTo(w->parentWidget()) != visible) w->setVisible(visible);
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
  permissions_ = panel::PermissionState::read(deps_.permissions);
  now_ = wallNow();
  build();

  HostService& host = deps_.host;
  for (auto signal : {&HostService::signalingChanged, &HostService::pairingChanged,
                      &HostService::viewersChanged, &HostService::activeChanged,
                      &HostService::pairingNoticeChanged, &HostService::unreachableSinceChanged,
                      &HostService::captureBlockedChanged, &HostService::keepAwakeChanged})
    connect(&host, signal, this, &HostMenuView::render);
  if (deps_.keys) connect(deps_.keys, &KeyStoreStatus::changed, this, &HostMenuView::render);
  render();
}

KeyStoreState HostMenuView::keyState() const {
  return deps_.keys ? deps_.keys->state() : KeyStoreState::Ready;
}

KeyPlace HostMenuView::keyPlace() const {
  return deps_.keys ? deps_.keys->place() : KeyPlace::Unknown;
}

HostMenuView::~HostMenuView() {
  // A question shown on its own, not over the panel's window, goes with it.
  if (alert_ && !alert_->parent()) delete alert_.data();
}

QDateTime HostMenuView::wallNow() const {
  return QDateTime::fromMSecsSinceEpoch(clock_.wallMs(), Qt::UTC);
}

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
  buildPairing(root);
  root->addWidget(buildDevices());
  root->addWidget(kit::divider(this));
  root->addWidget(buildAfterRestart());
  root->addWidget(buildKeepAwake());
  root->addWidget(buildFooter());
}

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

// Fixed for the run: the address is read once, at start.
QWidget* HostMenuView::buildSignalingProblem() {
  auto* stack = new QVBoxLayout;
  stack->setSpacing(6);
  stack->addLayout(warningHeading(tr("Signaling address not valid")));
  auto* detail =
      kit::label(tr("%1.\nThis computer cannot be reached until the setting is corrected or removed and "
                    "Quillomere is started again.")
                     .arg(deps_.signalingProblem),
                 kit::textFont(TextStyle::Caption), true, true);
  detail->setObjectName(QStringLiteral("signaling-problem-text"));
  detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stack->addWidget(detail);
  auto* box = tintedBox(kit::color::orange(), stack, this);
  box->setObjectName(QStringLiteral("signaling-problem"));
  box->setVisible(!deps_.signalingProblem.isEmpty());
  return box;
}

QWidget* HostMenuView::buildKeyNotice() {
  keyNotice_ =
      new KeyStoreNotice(QStringLiteral("key-store-notice"), deps_.keys, NoticeBox::Size::Compact, this);
  return keyNotice_;
}

QWidget* HostMenuView::buildSessionNotice() {
  sessionNotice_ = new SessionNotice(QStringLiteral("session-notice"), NoticeBox::Size::Compact, this);
  return sessionNotice_;
}

QWidget* HostMenuView::buildChecklist() {
  auto* stack = new QVBoxLayout;
  stack->setSpacing(6);
  auto* guide = kit::button(tr("Setup Guide…"), ControlSize::Small, true);
  guide->setObjectName(QStringLiteral("checklist-setup-guide"));
  connect(guide, &QPushButton::clicked, this, [this] {
    if (actions_.openSetup) actions_.openSetup();
  });
  stack->addWidget(guide);

  // "Allow" asks for the permission and opens the desktop's window for it, or
  // shows what to change where there is none; it is not offered where
  // neither applies.
  auto permissionRow = [this](const QString& id, const QString& title, const QString& detail,
                              SettingsPane pane, std::function<void()> request) {
    auto* row = new QWidget;
    row->setObjectName(id);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* h = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(kit::label(title, mediumFont(TextStyle::Subheadline)));
    texts->addWidget(kit::label(detail, kit::textFont(TextStyle::Caption), true));
    h->addLayout(texts);
    h->addStretch(1);
    auto* guide = new PaneGuideView(deps_.readiness->paneGuide(pane), TextStyle::Caption, row);
    auto* button = kit::button(tr("Allow"), ControlSize::Small);
    button->setObjectName(id + QStringLiteral("-allow"));
    button->setVisible(guide->guide().offered());
    connect(button, &QPushButton::clicked, this, [this, guide, pane, request = std::move(request)] {
      request();
      guide->openOrShow(*deps_.readiness, pane);
    });
    h->addWidget(button);
    column->addLayout(h);
    column->addWidget(guide);
    return row;
  };
  // Neither action reads the permission back: the next tick or "Check again"
  // picks up a change.
  screenRow_ =
      permissionRow(QStringLiteral("permission-screen"), tr("Screen recording"), tr("to show this screen"),
                    SettingsPane::ScreenRecording, [this] { deps_.permissions.requestScreen(); });
  inputRow_ = permissionRow(QStringLiteral("permission-input"), tr("Accessibility"),
                            tr("to accept mouse and keyboard"), SettingsPane::Accessibility,
                            [this] { deps_.permissions.requestInput(); });
  stack->addWidget(screenRow_);
  stack->addWidget(inputRow_);
  auto* again = kit::button(tr("Check again"), ControlSize::Small);
  again->setObjectName(QStringLiteral("checklist-check-again"));
  connect(again, &QPushButton::clicked, this, &HostMenuView::refresh);
  stack->addWidget(again);
  checklist_ = tintedBox(kit::color::orange(), stack, this);
  checklist_->setObjectName(QStringLiteral("permission-checklist"));
  return checklist_;
}

QWidget* HostMenuView::buildCaptureBlocked() {
  auto* stack = new QVBoxLayout;
  stack->setSpacing(6);
  stack->addLayout(warningHeading(tr("The desktop stopped screen sharing")));
  stack->addWidget(kit::label(tr("The desktop periodically asks to confirm screen recording. Someone at "
                                 "this computer needs to allow it once."),
                              kit::textFont(TextStyle::Caption), true, true));
  auto* open = kit::button(tr("Open screen recording settings"), ControlSize::Small);
  open->setObjectName(QStringLiteral("capture-blocked-open-settings"));
  connect(open, &QPushButton::clicked, this,
          [this] { deps_.readiness->openPane(SettingsPane::ScreenRecording); });
  // Only a window helps here: the permission itself is there, so what a
  // guide would change is in place already.
  open->setVisible(deps_.readiness->paneGuide(SettingsPane::ScreenRecording).opens);
  stack->addWidget(open);
  captureBlocked_ = tintedBox(kit::color::orange(), stack, this);
  captureBlocked_->setObjectName(QStringLiteral("capture-blocked"));
  return captureBlocked_;
}

QWidget* HostMenuView::buildActiveViewer() {
  auto* row = new QHBoxLayout;
  row->addWidget(
      new kit::SymbolView(QStringLiteral("dot.radiowaves.left.and.right"), 18, kit::color::green()));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  activeName_ = new kit::ElidedLabel;
  activeName_->setFont(mediumFont(TextStyle::Subheadline));
  activeName_->setObjectName(QStringLiteral("active-viewer-name"));
  activeState_ = kit::label({}, kit::textFont(TextStyle::Caption), true);
  activeState_->setObjectName(QStringLiteral("active-viewer-state"));
  texts->addWidget(activeName_);
  texts->addWidget(activeState_);
  row->addLayout(texts, 1);
  auto* disconnect = kit::button(tr("Disconnect"), ControlSize::Small);
  disconnect->setObjectName(QStringLiteral("active-viewer-disconnect"));
  connect(disconnect, &QPushButton::clicked, this, [this] { deps_.host.endSession(true); });
  row->addWidget(disconnect);
  active_ = tintedBox(kit::color::green(), row, this);
  active_->setObjectName(QStringLiteral("active-viewer"));
  return active_;
}

void HostMenuView::buildPairing(QBoxLayout* root) {
  auto cancelButton = [this](const QString& id) {
    auto* cancel = kit::button(tr("Cancel"), ControlSize::Small);
    cancel->setObjectName(id);
    connect(cancel, &QPushButton::clicked, this,
            [this] { deps_.host.closePairing(QStringLiteral("closed")); });
    return cancel;
  };

  // A paired device is adding a further device.
  invitePairing_ = new QWidget(this);
  invitePairing_->setObjectName(QStringLiteral("pairing-invite"));
  auto* invite = new QHBoxLayout(invitePairing_);
  invite->setContentsMargins(0, 0, 0, 0);
  invite->setSpacing(8);
  spinner_ = new Spinner(invitePairing_);
  inviteText_ = kit::label({}, kit::textFont(TextStyle::Caption), true, true);
  inviteText_->setObjectName(QStringLiteral("pairing-invite-text"));
  invite->addWidget(spinner_, 0, Qt::AlignVCenter);
  invite->addWidget(inviteText_, 1);
  invite->addWidget(cancelButton(QStringLiteral("pairing-invite-cancel")), 0, Qt::AlignVCenter);
  root->addWidget(invitePairing_);

  // The code as a QR code and as text.
  codePairing_ = new QWidget(this);
  codePairing_->setObjectName(QStringLiteral("pairing-code-panel"));
  auto* code = new QVBoxLayout(codePairing_);
  code->setContentsMargins(0, 0, 0, 0);
  code->setSpacing(8);
  code->addWidget(kit::qrCodeOnWhite(150, &qr_, codePairing_), 0, Qt::AlignHCenter);
  qr_->setObjectName(QStringLiteral("pairing-qr"));

  QFont codeFont = kit::monospacedFont(TextStyle::Title3);
  codeFont.setWeight(QFont::DemiBold);
  code_ = kit::label({}, codeFont);
  code_->setObjectName(QStringLiteral("pairing-code"));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  code_->setAlignment(Qt::AlignHCenter);
  code->addWidget(code_);
  expiry_ = kit::label({}, kit::monospacedFont(TextStyle::Caption), true);
  expiry_->setObjectName(QStringLiteral("pairing-expiry"));
  expiry_->setAlignment(Qt::AlignHCenter);
  code->addWidget(expiry_);
  auto* caption = kit::label(tr("Scan with Quillomere on your other computer, or type the code. You "
                                "will be asked to allow the device here. Valid for 3 minutes."),
                             kit::textFont(TextStyle::Caption), true, true);
  caption->setAlignment(Qt::AlignHCenter);
  code->addWidget(caption);
  code->addWidget(cancelButton(QStringLiteral("pairing-cancel")), 0, Qt::AlignHCenter);
  root->addWidget(codePairing_);
}

QWidget* HostMenuView::buildDevices() {
  auto* section = new QWidget(this);
  section->setObjectName(QStringLiteral("paired-devices"));
  auto* stack = new QVBoxLayout(section);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  auto* header = new QHBoxLayout;
  header->addWidget(kit::label(tr("Paired devices"), mediumFont(TextStyle::Subheadline)));
  header->addStretch(1);
  addDevice_ = kit::button(tr("Add device"), ControlSize::Small);
  addDevice_->setObjectName(QStringLiteral("add-device"));
  connect(addDevice_, &QPushButton::clicked, this, [this] { deps_.host.openPairing(); });
  header->addWidget(addDevice_);
  stack->addLayout(header);
  pairingNotice_ = kit::label({}, kit::textFont(TextStyle::Caption), false, true);
  pairingNotice_->setObjectName(QStringLiteral("pairing-notice"));
  kit::setTextColor(pairingNotice_, kit::color::orange());
  stack->addWidget(pairingNotice_);
  noDevices_ = kit::label(tr("No devices yet."), kit::textFont(TextStyle::Caption), true);
  noDevices_->setObjectName(QStringLiteral("no-devices"));
  stack->addWidget(noDevices_);
  deviceRows_ = new QVBoxLayout;
  deviceRows_->setSpacing(6);
  stack->addLayout(deviceRows_);
  return section;
}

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

QWidget* HostMenuView::buildFooter() {
  auto* footer = new QWidget(this);
  auto* h = new QHBoxLayout(footer);
  h->setContentsMargins(0, 0, 0, 0);
  auto* viewer = kit::button(tr("Connect to a Computer…"), ControlSize::Small);
  viewer->setObjectName(QStringLiteral("connect-to-a-mac"));
  connect(viewer, &QPushButton::clicked, this, [this] {
    if (actions_.openViewer) actions_.openViewer();
  });
  h->addWidget(viewer);
  h->addStretch(1);

  more_ = new QToolButton(footer);
  more_->setObjectName(QStringLiteral("more-menu"));
  more_->setAccessibleName(tr("More"));
  more_->setAutoRaise(true);
  more_->setPopupMode(QToolButton::InstantPopup);
  more_->setIcon(kit::symbolIcon(QStringLiteral("ellipsis.circle"), kit::color::secondary(this)));
  more_->setIconSize(QSize(16, 16));
  more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
  auto* menu = new QMenu(more_);
  menu->setObjectName(QStringLiteral("more-menu-items"));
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
  version->setEnabled(false);
  more_->setMenu(menu);
  h->addWidget(more_);
  return footer;
}

// --- state

void HostMenuView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A panel shown again after a while starts from the present, not from the
  // moment it was last hidden.
  now_ = wallNow();
  refresh();
  tick_ = scheduler_.every(kTick, kTick, [this] { onTick(wallNow()); });
}

void HostMenuView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  tick_.reset();
}

void HostMenuView::refresh() {
  permissions_ = panel::PermissionState::read(deps_.permissions);
  render();
  const quint64 asked = ++readinessAsked_;
  auto port = deps_.readiness;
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
  emit readinessChanged();
}

void HostMenuView::onTick(const QDateTime& now) {
  now_ = now;
  const auto permissions = panel::PermissionState::read(deps_.permissions);
  if (permissions != permissions_) permissions_ = permissions;
  render();
}

// --- rendering

void HostMenuView::render() {
  const HostService& host = deps_.host;

  const panel::Status status = panel::status(host.signaling(), permissions_, host.captureBlocked(),
                                             host.unreachableSince(), now_, keyState());
  dot_->setColor(statusColor(status.color));
  dot_->setAccessibleName(status.text);
  statusText_->setText(status.text);

  keyNotice_->render();

  const panel::Notice notice = panel::notice(permissions_, host.captureBlocked());
  setVisibleIfChanged(sessionNotice_, notice == panel::Notice::X11Session);
  setVisibleIfChanged(checklist_, notice == panel::Notice::Checklist);
  setVisibleIfChanged(screenRow_, !permissions_.screen);
  setVisibleIfChanged(inputRow_, !permissions_.input);
  setVisibleIfChanged(captureBlocked_, notice == panel::Notice::CaptureBlocked);

  setVisibleIfChanged(active_, host.active().has_value());
  if (const auto& active = host.active()) {
    showName(activeName_, kit::isolatedName(active->name));
    activeState_->setText(active->connected ? tr("Controlling this computer") : tr("Connecting…"));
  }

  // The pairing area: the wait for an invitation's device, or the code.
  const auto& pairing = host.pairing();
  const bool invited = pairing && pairing->invite;
  setVisibleIfChanged(invitePairing_, invited);
  setVisibleIfChanged(codePairing_, pairing && !invited);
  if (pairing) {
    if (invited) {
      inviteText_->setText(tr("%1 is adding a device. It will be approved on that device.")
                               .arg(kit::isolatedName(pairing->invite->viewerName)));
    } else {
      qr_->setText(pairing->code.url(host.identity()->deviceID()).toString(QUrl::FullyEncoded));
      code_->setText(pairing->code.display());
      expiry_->setText(tr("Expires in %1").arg(panel::expiryText(pairing->expires, now_)));
    }
  }

  setVisibleIfChanged(addDevice_, !pairing);
  addDevice_->setEnabled(host.signaling().isReady());
  const bool showNotice = !pairing && host.pairingNotice();
  setVisibleIfChanged(pairingNotice_, showNotice);
  if (showNotice) pairingNotice_->setText(*host.pairingNotice());
  // Until the keys are read, an empty list says nothing about the devices.
  setVisibleIfChanged(noDevices_, host.viewers().isEmpty() && (keyState() == KeyStoreState::Ready ||
                                                               keyState() == KeyStoreState::Failed));
  renderDevices();
  renderAfterRestart();

  if (keepAwake_->isChecked() != host.keepAwake()) {
    const QSignalBlocker quiet(keepAwake_);
    keepAwake_->setChecked(host.keepAwake());
  }
}

void HostMenuView::renderDevices() {
  const QList<PairedViewer>& viewers = deps_.host.viewers();
  auto sameRows = [&] {
    if (size_t(viewers.size()) != devices_.size()) return false;
    for (size_t i = 0; i < devices_.size(); ++i) {
      const PairedViewer& a = devices_[i].viewer;
      const PairedViewer& b = viewers[qsizetype(i)];
      if (a.id != b.id || a.name != b.name || a.platform != b.platform) return false;
    }
    return true;
  };
  if (!sameRows()) {
    for (auto& row : devices_) delete row.widget;
    devices_.clear();
    for (const PairedViewer& v : viewers) {
      DeviceRow row{v};
      row.widget = new QWidget;
      row.widget->setObjectName(QStringLiteral("device-") + v.id);
      auto* h = new QHBoxLayout(row.widget);
      h->setContentsMargins(0, 0, 0, 0);
      auto* symbol = new kit::SymbolView(panel::platformSymbol(v.platform), 16, kit::color::secondary(this));
      symbol->setObjectName(QStringLiteral("device-symbol"));
      symbol->setFixedWidth(18);
      h->addWidget(symbol);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(1);
      auto* name = new kit::ElidedLabel;
      name->setFont(kit::textFont(TextStyle::Callout));
      name->setObjectName(QStringLiteral("device-name"));
      showName(name, kit::isolatedName(v.name));
      texts->addWidget(name);
      row.lastConnected = kit::label({}, kit::textFont(TextStyle::Caption2), true);
      row.lastConnected->setObjectName(QStringLiteral("device-last-connected"));
      texts->addWidget(row.lastConnected);
      h->addLayout(texts, 1);
      auto* remove = new QToolButton;
      remove->setObjectName(QStringLiteral("device-remove"));
      remove->setAutoRaise(true);
      remove->setIcon(kit::symbolIcon(QStringLiteral("xmark.circle.fill"), kit::color::secondary(this)));
      remove->setIconSize(QSize(14, 14));
      remove->setToolTip(tr("Remove this device"));
      remove->setAccessibleName(tr("Remove this device"));
      const PairedViewer captured = v;
      connect(remove, &QToolButton::clicked, this, [this, captured] { removeDevice(captured); });
      h->addWidget(remove);
      deviceRows_->addWidget(row.widget);
      devices_.push_back(std::move(row));
    }
  }
  // Relative to the present moment, not to the panel's clock.
  const QDateTime present = wallNow();
  for (size_t i = 0; i < devices_.size(); ++i) {
    devices_[i].viewer = viewers[qsizetype(i)];
    devices_[i].lastConnected->setText(panel::lastConnectedText(devices_[i].viewer, present));
  }
}

void HostMenuView::renderAfterRestart() {
  setVisibleIfChanged(afterRestart_, readiness_.has_value());
  if (!readiness_) return;
  const bool good = panel::readinessAllGood(*readiness_, keyPlace());
  afterRestartMark_->setSymbol(good ? QStringLiteral("checkmark.circle.fill")
                                    : QStringLiteral("exclamationmark.circle"));
  afterRestartMark_->setColor(good ? kit::color::green() : kit::color::orange());
  afterRestartMark_->setAccessibleName(good ? QStringLiteral("all good") : QStringLiteral("needs attention"));

  const PaneGuide usersPane = deps_.readiness->paneGuide(SettingsPane::UsersAndGroups);
  const auto rows = panel::readinessRows(*readiness_, usersPane, keyPlace());
  if (rows == shownRows_) return;
  shownRows_ = rows;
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
        connect(turnOn, &QPushButton::clicked, this,
                [this, guide] { guide->openOrShow(*deps_.readiness, SettingsPane::UsersAndGroups); });
      } else {
        connect(turnOn, &QPushButton::clicked, this,
                [this, action = r.action] { runReadinessAction(action); });
      }
    }
    readinessRows_->addWidget(row);
  }
}

// --- actions

void HostMenuView::runReadinessAction(ReadinessRow::Action action) {
  switch (action) {
    case ReadinessRow::Action::None:
      return;
    case ReadinessRow::Action::OpenAtLogin:
      deps_.readiness->setOpenAtLogin(true);
      refresh();
      return;
    case ReadinessRow::Action::PowerFailureRestart: {
      // It may wait for an administrator's password: in the background, and
      // whatever came of it, the next snapshot tells.
      auto port = deps_.readiness;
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

void HostMenuView::moveKeysToFiles() {
  if (!deps_.keys) return;
  const panel::KeysToFilesText text = panel::keysToFilesText();
  kit::Alert* alert = showAlert(QStringLiteral("keys-to-files-alert"), text.message, text.informative,
                                QStringLiteral("move"), text.confirm);
  connect(alert, &kit::Alert::answered, this, [this](const QString& answer) {
    if (answer != QLatin1String("move") || !deps_.keys) return;
    QPointer<HostMenuView> self(this);
    deps_.keys->moveToFiles([self](bool moved, const QString& why) {
      if (!self) return;
      self->render();
      if (moved) return;
      self->showAlert(QStringLiteral("keys-not-moved-alert"), panel::keysToFilesText().failedMessage,
                      panel::keysNotMovedText(why), {}, {});
    });
  });
}

kit::Alert* HostMenuView::showAlert(const QString& name, const QString& message, const QString& informative,
                                    const QString& confirmId, const QString& confirmText) {
  if (alert_) alert_->dismiss();
  // Over the panel's window while it shows; asked from elsewhere (the tray
  // icon's menu) while the panel is closed, on its own.
  auto* alert = new kit::Alert(window()->isVisible() ? window() : nullptr);
  alert->setObjectName(name);
  alert->setWindowRole(name);
  alert->setAttribute(Qt::WA_DeleteOnClose);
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
  alert->show();
  alert->raise();
  alert->activateWindow();
  return alert;
}

void HostMenuView::removeDevice(const PairedViewer& viewer) {
  // The device and whether it is the active one, as they were when asked.
  const auto& active = deps_.host.active();
  const bool connected = active && active->viewerID == viewer.id;
  kit::Alert* alert = showAlert(
      QStringLiteral("remove-device-alert"), tr("Remove “%1”?").arg(kit::isolatedName(viewer.name)),
      connected ? tr("It is connected right now and the session will end. It will not be able to connect to "
                     "this computer again until it is added here.")
                : tr("It will not be able to connect to this computer again until it is added here."),
      QStringLiteral("remove"), tr("Remove"));
  alert->setDestructive(QStringLiteral("remove"));
  const QString id = viewer.id;
  connect(alert, &kit::Alert::answered, this, [this, id](const QString& answer) {
    if (answer == QLatin1String("remove")) deps_.host.forget(id);
  });
}

void HostMenuView::confirmQuit() {
  kit::Alert* alert =
      showAlert(QStringLiteral("quit-alert"), tr("Quit Quillomere?"),
                tr("Your devices cannot reach this computer until Quillomere is opened again."),
                QStringLiteral("quit"), tr("Quit"));
  connect(alert, &kit::Alert::answered, this, [this](const QString& answer) {
    if (answer == QLatin1String("quit") && actions_.quit) actions_.quit();
  });
}

}  // namespace qm
