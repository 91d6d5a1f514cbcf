// The host menu panel's notices of what stops this computer from sharing its
// screen: a signaling address that cannot be used, the key store, the session
// type, missing permissions and capture stopped by the desktop.
#include "host/ui/HostMenuView.h"
#include "host/ui/HostMenuViewDetail.h"
#include "host/ui/NoticeBox.h"
#include "host/ui/PaneGuideView.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/RoundedPanel.h"
#include "kit/Symbol.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace qm {

using hostmenu::mediumFont;
using hostmenu::setVisibleIfChanged;
using hostmenu::tintedBox;
using kit::ControlSize;
using kit::TextStyle;

namespace {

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

}  // namespace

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
  keyNotice_ = new KeyStoreNotice(QStringLiteral("key-store-notice"), deps_.keys, deps_.host,
                                  NoticeBox::Size::Compact, this);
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

void HostMenuView::renderNotices() {
  keyNotice_->render();

  const panel::Notice notice = panel::notice(permissions_, deps_.host.captureBlocked());
  setVisibleIfChanged(sessionNotice_, notice == panel::Notice::X11Session);
  setVisibleIfChanged(checklist_, notice == panel::Notice::Checklist);
  setVisibleIfChanged(screenRow_, !permissions_.screen);
  setVisibleIfChanged(inputRow_, !permissions_.input);
  setVisibleIfChanged(captureBlocked_, notice == panel::Notice::CaptureBlocked);
}

}  // namespace qm
