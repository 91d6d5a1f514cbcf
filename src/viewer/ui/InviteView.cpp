/*
 * Shows one invitation of the viewer service as a modal sheet with five prebuilt bodies, of which
 * at most one is visible. Control runs in a circle: the buttons only call the service, its
 * inviteChanged signal leads to render(), and render() reads the invitation afresh and picks the
 * body. A timer refreshes the countdown in between. The first showEvent() starts an invitation
 * where one is needed, and done() ends it whichever way the sheet is closed.
 */
#include "viewer/ui/InviteView.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/QRCodeView.h"
#include "kit/RoundedPanel.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

namespace qm {

namespace {
constexpr int kWidth = 380;
constexpr int kMargin = 24;
// 380 less two margins of 24 leaves 332. The wrapping labels are fixed at this width, which is
// what holds the sheet at its full width.
constexpr int kTextWidth = kWidth - 2 * kMargin;
constexpr int kQRSize = 180;
constexpr int kQRMargin = 10;

using invite_view::Body;
using kit::TextStyle;

// A vertical stack of the body's parts, centred, 12 apart.
QVBoxLayout* bodyStack(QWidget* body) {
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->setAlignment(Qt::AlignHCenter);
  return layout;
}

// A wrapping label with centred lines across the sheet's width.
QLabel* centredText(const QString& text, TextStyle style, QWidget* parent,
                    QFont::Weight weight = QFont::Normal, const QColor& color = {}) {
  QLabel* label = kit::label(text, kit::textFont(style, weight), false, true, parent);
  if (color.isValid()) kit::setTextColor(label, color);
  label->setAlignment(Qt::AlignHCenter);
  label->setFixedWidth(kTextWidth);
  return label;
}
}  // namespace

// The host is copied, so the sheet doesn't depend on the caller's object. The service and the
// clock are kept by reference and must outlive the sheet.
InviteView::InviteView(ViewerService& viewer, const PairedHost& host, Clock& clock, Scheduler& scheduler,
                       QWidget* parent)
    : QDialog(parent), viewer_(viewer), host_(host), clock_(clock) {
  setObjectName(QStringLiteral("invite-sheet"));
  setWindowTitle(QStringLiteral("Quillomere"));
  setWindowModality(Qt::WindowModal);

  QLabel* title = centredText(tr("Add a device to “%1”").arg(kit::isolatedName(host_.name)),
                              TextStyle::Title3, this, QFont::DemiBold);
  title->setObjectName(QStringLiteral("invite-title"));

  auto* body = new QWidget(this);
  body->setObjectName(QStringLiteral("invite-body"));
  bodyLayout_ = bodyStack(body);
  progress_ = buildProgress();
  added_ = buildOutcome(QStringLiteral("invite-added"), QStringLiteral("checkmark.circle.fill"), 48,
                        kit::color::green(), addedText_);
  ended_ = buildEnded();
  question_ = buildQuestion();
  code_ = buildCode();
  // All five bodies stay in the layout for the sheet's whole life. Hidden widgets take no room in
  // it, so only the visible one counts towards the size.
  for (QWidget* part : {progress_, added_, ended_, question_, code_}) bodyLayout_->addWidget(part);

  bottom_ = new QPushButton(this);
  bottom_->setObjectName(QStringLiteral("invite-done"));
  bottom_->setAutoDefault(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(18);
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(body, 0, Qt::AlignHCenter);
  layout->addWidget(bottom_, 0, Qt::AlignHCenter);
  // The dialog keeps to its layout's size hint, so it grows and shrinks as render() changes the
  // body, and the user can't resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // accept() goes through done(), and so through disappear() as well.
  connect(bottom_, &QPushButton::clicked, this, [this] {
    viewer_.endInvite();
    accept();
  });
  connect(&viewer_, &ViewerService::inviteChanged, this, &InviteView::render);
  // The countdown moves with time and not with inviteChanged, so it needs a tick of its own.
  tick_ = scheduler.every(1s, 1s, [this] { renderExpiry(); });
  // The first render needs all five bodies and the bottom button, so it comes after they are made.
  render();
}

// Serves two states, progress and finishing; render() only changes the text under the bar.
QWidget* InviteView::buildProgress() {
  auto* part = new QWidget(this);
  part->setObjectName(QStringLiteral("invite-progress"));
  QVBoxLayout* stack = bodyStack(part);
  auto* spinner = new QProgressBar(part);
  // An empty range turns the bar into a busy indicator without a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(160);
  progressText_ = centredText({}, TextStyle::Body, part, QFont::Normal, kit::color::secondary(this));
  progressText_->setObjectName(QStringLiteral("invite-progress-text"));
  stack->addWidget(spinner, 0, Qt::AlignHCenter);
  stack->addWidget(progressText_);
  return part;
}

// Hands the label back through `text`, so that render() can fill it later. The label's object name
// is derived from the part's: "invite-added" gives "invite-added-text".
QWidget* InviteView::buildOutcome(const QString& name, const QString& symbol, int size, const QColor& color,
                                  QLabel*& text) {
  auto* part = new QWidget(this);
  part->setObjectName(name);
  QVBoxLayout* stack = bodyStack(part);
  stack->addWidget(new kit::SymbolView(symbol, size, color, part), 0, Qt::AlignHCenter);
  text = centredText({}, TextStyle::Body, part);
  text->setObjectName(name + QStringLiteral("-text"));
  stack->addWidget(text);
  return part;
}

QWidget* InviteView::buildEnded() {
  QWidget* part = buildOutcome(QStringLiteral("invite-ended"), QStringLiteral("exclamationmark.triangle"), 40,
                               kit::color::orange(), endedText_);
  auto* again = new QPushButton(tr("Try again"), part);
  again->setObjectName(QStringLiteral("invite-try-again"));
  kit::makeProminent(again);
  // The sheet stays open: the service starts again for the same host, and the body changes once
  // inviteChanged arrives.
  connect(again, &QPushButton::clicked, this, [this] { viewer_.startInvite(host_); });
  part->layout()->addWidget(again);
  part->layout()->setAlignment(again, Qt::AlignHCenter);
  return part;
}

// Symbol and question stay blank until render() has a device's request to show. The answers go
// straight to the service, and the body changes only with the state it reports next.
QWidget* InviteView::buildQuestion() {
  auto* part = new QWidget(this);
  part->setObjectName(QStringLiteral("invite-question"));
  QVBoxLayout* stack = bodyStack(part);
  askSymbol_ = new kit::SymbolView({}, 40, kit::color::accent(this), part);
  askSymbol_->setObjectName(QStringLiteral("invite-ask-symbol"));
  questionText_ = centredText({}, TextStyle::Headline, part, QFont::DemiBold);
  questionText_->setObjectName(QStringLiteral("invite-question-text"));
  QLabel* warning = centredText(tr("Only allow devices you own."), TextStyle::Callout, part, QFont::Normal,
                                kit::color::secondary(this));

  auto* deny = new QPushButton(tr("Don't Allow"), part);
  deny->setObjectName(QStringLiteral("invite-deny"));
  auto* allow = new QPushButton(tr("Allow"), part);
  allow->setObjectName(QStringLiteral("invite-allow"));
  kit::makeProminent(allow);
  // Neither answer is given by a stray Return: only a deliberate click or Space.
  for (QPushButton* b : {deny, allow}) {
    b->setAutoDefault(false);
    kit::makeLarge(b);
  }
  connect(deny, &QPushButton::clicked, this, [this] { viewer_.answerInvite(false); });
  connect(allow, &QPushButton::clicked, this, [this] { viewer_.answerInvite(true); });
  auto* answers = new QHBoxLayout;
  answers->setSpacing(12);
  answers->addWidget(deny);
  answers->addWidget(allow);

  stack->addWidget(askSymbol_, 0, Qt::AlignHCenter);
  stack->addWidget(questionText_);
  stack->addWidget(warning);
  stack->addLayout(answers);
  stack->setAlignment(answers, Qt::AlignHCenter);
  return part;
}

QWidget* InviteView::buildCode() {
  auto* part = new QWidget(this);
  part->setObjectName(QStringLiteral("invite-code-block"));
  QVBoxLayout* stack = bodyStack(part);

  // The code on white whatever the theme, with a light margin around it.
  auto* card = new kit::RoundedPanel(part);
  card->setRadius(12);
  card->setFill(Qt::white);
  // 180 for the code and 10 on each side make a card of 200 by 200.
  card->setFixedSize(kQRSize + 2 * kQRMargin, kQRSize + 2 * kQRMargin);
  qr_ = new kit::QRCodeView({}, card);
  qr_->setObjectName(QStringLiteral("invite-qr"));
  // The card has no layout, so the code is placed by hand inside the margin.
  qr_->setGeometry(kQRMargin, kQRMargin, kQRSize, kQRSize);

  QFont codeFont = kit::monospacedFont(TextStyle::Title2);
  codeFont.setWeight(QFont::DemiBold);
  codeText_ = kit::label({}, codeFont, false, false, part);
  codeText_->setObjectName(QStringLiteral("invite-code"));
  // The code can be selected, so it can also be copied instead of typed.
  codeText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

  QLabel* help = centredText(
      tr("On the new device, open Quillomere, choose Add Computer, then scan this code or type it."),
      TextStyle::Callout, part, QFont::Normal, kit::color::secondary(this));
  // With a monospaced font the centred line doesn't shift as the digits change.
  expiry_ = kit::label({}, kit::monospacedFont(TextStyle::Caption), true, false, part);
  expiry_->setObjectName(QStringLiteral("invite-expiry"));

  stack->addWidget(card, 0, Qt::AlignHCenter);
  stack->addWidget(codeText_, 0, Qt::AlignHCenter);
  stack->addWidget(help);
  stack->addWidget(expiry_, 0, Qt::AlignHCenter);
  return part;
}

// Brings every part in line with the service's current invitation. It may run at any time and any
// number of times, as nothing is carried over from the last run. The optionals are read only
// behind a test of body_: finishing, added and ended imply an invitation, question implies `ask`,
// and code implies `code`.
void InviteView::render() {
  const std::optional<ViewerService::Invite> invite = invite_view::sheetInvite(viewer_.invite(), host_.id);
  body_ = invite_view::body(invite);

  progress_->setVisible(body_ == Body::progress || body_ == Body::finishing);
  if (body_ == Body::finishing) {
    // The meaning of status.text depends on the state: here and for added it is the new device's
    // name, for ended it is the whole sentence to show.
    progressText_->setText(tr("Adding “%1”…").arg(kit::isolatedName(invite->status.text)));
  } else {
    progressText_->setText(tr("Asking your computer for a code…"));
  }
  added_->setVisible(body_ == Body::added);
  if (body_ == Body::added) {
    // Both names go into one arg() call, which replaces the markers in a single pass. With two
    // calls in a row, a "%2" inside the first name would be taken for a marker.
    addedText_->setText(tr("“%1” can now reach “%2”.")
                            .arg(kit::isolatedName(invite->status.text), kit::isolatedName(host_.name)));
  }
  ended_->setVisible(body_ == Body::ended);
  if (body_ == Body::ended) endedText_->setText(invite->status.text);
  question_->setVisible(body_ == Body::question);
  if (body_ == Body::question) {
    askSymbol_->setSymbol(invite_view::platformSymbol(invite->ask->platform));
    questionText_->setText(tr("“%1” wants to control “%2”.")
                               .arg(kit::isolatedName(invite->ask->name), kit::isolatedName(host_.name)));
  }
  code_->setVisible(body_ == Body::code);
  if (body_ == Body::code) {
    // The QR code holds a URL that includes the host's id, while the text below shows only the
    // code itself.
    qr_->setText(invite->code->url(host_.id).toString(QUrl::FullyEncoded));
    codeText_->setText(invite->code->display());
  }
  // This must follow the new body_, which renderExpiry() reads.
  renderExpiry();

  const int margin = invite_view::bodyMargin(body_);
  bodyLayout_->setContentsMargins(0, margin, 0, margin);
  bottom_->setText(invite_view::isOver(invite) ? tr("Done") : tr("Cancel"));
}

// Runs from render() and from the tick, so it fetches the invitation itself. At 0:00 only the text
// stands still; the body changes when the service reports the end.
void InviteView::renderExpiry() {
  const std::optional<ViewerService::Invite> invite = invite_view::sheetInvite(viewer_.invite(), host_.id);
  const bool shown = body_ == Body::code && invite && invite->expires;
  expiry_->setVisible(shown);
  if (shown)
    expiry_->setText(tr("Expires in %1")
                         .arg(invite_view::countdown(clock_.wallMs(), invite->expires->toMSecsSinceEpoch())));
}

void InviteView::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog can be shown more than once, for instance after being hidden; only the first time may
  // start an invitation.
  if (appeared_) return;
  appeared_ = true;
  // An invitation for another host counts as none here, so a new one is started for this host.
  if (invite_view::startsOnAppear(invite_view::sheetInvite(viewer_.invite(), host_.id)))
    viewer_.startInvite(host_);
  render();
}

// The button, Escape and closing the window all end up here, by way of accept() or reject(). The
// invitation is ended first, before QDialog::done() hides the sheet and emits finished().
void InviteView::done(int result) {
  disappear();
  QDialog::done(result);
}

void InviteView::disappear() {
  if (gone_) return;
  gone_ = true;
  // After the bottom button this finds nothing left to end.
  if (appeared_) viewer_.endInvite();
}

}  // namespace qm
