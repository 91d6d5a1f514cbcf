// The host menu panel's devices: the viewer in control of this computer, and
// the paired devices with their removal.
#include "host/ui/HostMenuView.h"
#include "host/ui/HostMenuViewDetail.h"
#include "host/ui/NoticeBox.h"
#include "kit/Alert.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/ElidedLabel.h"
#include "kit/Fonts.h"
#include "kit/RoundedPanel.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QToolButton>

namespace qm {

using hostmenu::mediumFont;
using hostmenu::setVisibleIfChanged;
using hostmenu::tintedBox;
using kit::ControlSize;
using kit::TextStyle;

namespace {

// A name from another device on one line, whole in its tool tip, which takes
// markup when the text looks like it: this one never does.
void showName(kit::ElidedLabel* label, const QString& name) {
  // A repeated call with the same name stops here, so a render that changes nothing leaves the
  // label, its accessible name and its tool tip untouched.
  if (label->fullText() == name) return;
  label->setFullText(name);
  label->setAccessibleName(name);
  // The conversion escapes the name, so “<b>x” reaches the tool tip as “&lt;b&gt;x” and is
  // displayed literally. WhiteSpaceNormal lets a long name wrap there.
  label->setToolTip(Qt::convertFromPlainText(name, Qt::WhiteSpaceNormal));
}

}  // namespace

// --- the viewer in control

QWidget* HostMenuView::buildActiveViewer() {
  // The row starts without a parent widget. tintedBox sets its margins and hands it to the box,
  // which then owns the layout and every widget in it.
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
  // The stretch of 1 gives the texts the spare width, which keeps the button at the right edge and
  // leaves the name as much room as possible before it is elided.
  row->addLayout(texts, 1);
  auto* disconnect = kit::button(tr("Disconnect"), ControlSize::Small);
  disconnect->setObjectName(QStringLiteral("active-viewer-disconnect"));
  // The click only tells the service. The box disappears when renderActiveViewer next finds
  // host.active() empty.
  connect(disconnect, &QPushButton::clicked, this, [this] { deps_.host.endSession(true); });
  row->addWidget(disconnect);
  active_ = tintedBox(kit::color::green(), row, this);
  active_->setObjectName(QStringLiteral("active-viewer"));
  return active_;
}

// Needs buildActiveViewer to have run, since it writes to the widgets made there. Without an
// active viewer only the visibility changes: the last name and state stay in the hidden labels and
// are overwritten when the next viewer appears.
void HostMenuView::renderActiveViewer() {
  const auto& active = deps_.host.active();
  setVisibleIfChanged(active_, active.has_value());
  if (active) {
    showName(activeName_, kit::isolatedName(active->name));
    // A viewer counts as active before its connection stands, so the box, with its Disconnect
    // button, is already there during “Connecting…”.
    activeState_->setText(active->connected ? tr("Controlling this computer") : tr("Connecting…"));
  }
}

// --- paired devices

QWidget* HostMenuView::buildDevices() {
  // The section is built once with its notices empty and no device rows. renderDevices decides
  // what is visible, and renderDeviceRows fills deviceRows_, the last item in the stack.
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
  // Opening a pairing shows nothing by itself: once host.pairing() is set, renderDevices hides
  // this button and renderPairing shows the invitation or the code.
  connect(addDevice_, &QPushButton::clicked, this, [this] { deps_.host.openPairing(); });
  header->addWidget(addDevice_);
  stack->addLayout(header);
  pairedListNotice_ = new NoticeBox(QStringLiteral("paired-list-notice"),
                                    QStringLiteral("exclamationmark.triangle.fill"), NoticeBox::Size::Compact);
  // The box has no text yet, so it stays hidden until renderDevices has a title for it. The same
  // goes for the unsaved-changes box below.
  pairedListNotice_->hide();
  stack->addWidget(pairedListNotice_);
  unsavedNotice_ = new NoticeBox(QStringLiteral("unsaved-changes-notice"),
                                 QStringLiteral("exclamationmark.triangle.fill"), NoticeBox::Size::Compact);
  unsavedNotice_->hide();
  stack->addWidget(unsavedNotice_);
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

// Derives each widget's state afresh from the service, keeping nothing of its own between calls,
// so it can run at any time after buildDevices.
void HostMenuView::renderDevices() {
  const HostService& host = deps_.host;
  const auto& pairing = host.pairing();
  setVisibleIfChanged(addDevice_, !pairing);
  // With a temporary identity the key store's box says why not.
  addDevice_->setEnabled(host.signaling().isReady() && !host.identityTemporary());
  // An open pairing takes precedence over the notice. The flag also guards the dereference below,
  // which needs a notice to be present.
  const bool showNotice = !pairing && host.pairingNotice();
  setVisibleIfChanged(pairingNotice_, showNotice);
  if (showNotice) pairingNotice_->setText(*host.pairingNotice());
  const panel::NoticeText listNotice = panel::pairedListNoticeText(host.pairedListFault());
  // The text is set before the box is made visible, so it never appears with the wording of an
  // earlier fault. An empty title is how the panel functions say there is nothing to report.
  pairedListNotice_->setText(listNotice);
  setVisibleIfChanged(pairedListNotice_, !listNotice.title.isEmpty());
  const panel::NoticeText unsaved = panel::unsavedNoticeText(host.unsavedChanges());
  unsavedNotice_->setText(unsaved);
  setVisibleIfChanged(unsavedNotice_, !unsaved.title.isEmpty());
  // Until the keys are read, an empty list says nothing about the devices.
  setVisibleIfChanged(noDevices_, host.viewers().isEmpty() && (keyState() == KeyStoreState::Ready ||
                                                               keyState() == KeyStoreState::Failed));
  renderDeviceRows();
}

// Works in two steps: the row widgets are rebuilt only when the list differs in what they display,
// then the stored viewers and the “last connected” texts are refreshed on every call.
void HostMenuView::renderDeviceRows() {
  const QList<PairedViewer>& viewers = deps_.host.viewers();
  auto sameRows = [&] {
    // Comparing the sizes first keeps the index into viewers below within range.
    if (size_t(viewers.size()) != devices_.size()) return false;
    for (size_t i = 0; i < devices_.size(); ++i) {
      const PairedViewer& a = devices_[i].viewer;
      const PairedViewer& b = viewers[qsizetype(i)];
      // Rows are compared by position, so a mere reordering from A, B to B, A fails at index 0 and
      // rebuilds them all. A viewer's other fields are left out on purpose of the comparison: the
      // loop at the end copies them without new widgets.
      if (a.id != b.id || a.name != b.name || a.platform != b.platform) return false;
    }
    return true;
  };
  if (!sameRows()) {
    // Deleting a row's widget deletes its children and takes it out of deviceRows_. The
    // lastConnected pointers dangle from then on, so devices_ must be cleared before anything
    // reads it.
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
      // The click comes long after this loop, when the service's list may have changed, so the
      // handler keeps its own copy of the viewer instead of the reference v.
      const PairedViewer captured = v;
      connect(remove, &QToolButton::clicked, this, [this, captured] { removeDevice(captured); });
      h->addWidget(remove);
      // Adding the widget to the layout gives it the section as its parent. The DeviceRow stored
      // next holds plain pointers and does not own them.
      deviceRows_->addWidget(row.widget);
      devices_.push_back(std::move(row));
    }
  }
  // Relative to the present moment, not to the panel's clock.
  const QDateTime present = wallNow();
  // Both lists have the same length and order here, either because sameRows said so or because the
  // rows were just rebuilt, so one index serves both.
  for (size_t i = 0; i < devices_.size(); ++i) {
    devices_[i].viewer = viewers[qsizetype(i)];
    devices_[i].lastConnected->setText(panel::lastConnectedText(devices_[i].viewer, present));
  }
}

void HostMenuView::removeDevice(const PairedViewer& viewer) {
  // The device and whether it is the active one, as they were when asked.
  const auto& active = deps_.host.active();
  // Decides only the wording of the question. If the session ends while the alert is open, the
  // text stays as it was asked.
  const bool connected = active && active->viewerID == viewer.id;
  kit::Alert* alert = showAlert(
      QStringLiteral("remove-device-alert"), tr("Remove “%1”?").arg(kit::isolatedName(viewer.name)),
      connected ? tr("It is connected right now and the session will end. It will not be able to connect to "
                     "this computer again until it is added here.")
                : tr("It will not be able to connect to this computer again until it is added here."),
      QStringLiteral("remove"), tr("Remove"));
  alert->setDestructive(QStringLiteral("remove"));
  // The viewer parameter refers to the copy held by the remove button's handler, which goes away
  // if the rows are rebuilt while the alert is open. The answer therefore works from its own copy
  // of the id.
  const QString id = viewer.id;
  connect(alert, &kit::Alert::answered, this, [this, id](const QString& answer) {
    // Any other answer leaves the device paired. After forget, the row goes when renderDeviceRows
    // next sees a list without this id.
    if (answer == QLatin1String("remove")) deps_.host.forget(id);
  });
}

}  // namespace qm
