/*
 * Builds the setup window once and then keeps it in step with the host. The build functions create
 * the widgets for every state and store the changing ones in members; render() only shows, hides,
 * enables and fills them, following what steps() derives from the model, the permissions and the
 * host. Requests and switches go to the model or the host, whose signals lead back to render().
 * Showing the view starts the model's polling; hiding it stops the polling and ends a pairing code
 * opened here.
 */
#include "host/ui/SetupView.h"

#include "host/ui/NoticeBox.h"
#include "host/ui/PaneGuideView.h"
#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/QRCodeView.h"
#include "kit/RoundedPanel.h"
#include "kit/Switch.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>

namespace qm {

using kit::ControlSize;
using kit::TextStyle;

namespace {

// A step's mark: its number on a faint accent disc, or a white tick on green
// once the step is done.
class StepMark : public QWidget {
 public:
  StepMark(int number, QWidget* parent) : QWidget(parent), number_(number) { setFixedSize(28, 28); }
  void setDone(bool done) {
    // render() passes the state again at least every second while the window is shown, so an
    // unchanged mark must not repaint.
    if (done == done_) return;
    done_ = done;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(done_ ? kit::color::green() : kit::color::withAlpha(kit::color::accent(this), 0.15));
    p.drawEllipse(QRectF(rect()));
    const QFont font = kit::textFont(TextStyle::Callout, QFont::Bold);
    if (done_) {
      // The tick is as high as the text and centred by hand: with a height of 18 it starts (28 -
      // 18) / 2 = 5 from the left and top. Dividing by 2.0 keeps the half pixel of an odd height,
      // so 17 gives 5.5.
      const int size = QFontMetrics(font).height();
      p.drawPixmap(QPointF((width() - size) / 2.0, (height() - size) / 2.0),
                   kit::symbolPixmap(QStringLiteral("checkmark"), size, Qt::white, devicePixelRatioF()));
    } else {
      p.setFont(font);
      p.setPen(kit::color::accent(this));
      p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }
  }

 private:
  int number_;
  bool done_ = false;
};

QLabel* wrapped(const QString& text, TextStyle style, bool secondary = true) {
  return kit::label(text, kit::textFont(style), secondary, true);
}

// A switch with its title at the leading edge.
QWidget* switchRow(const QString& title, kit::Switch** made, const QString& id) {
  // The row has no parent yet; the layout it is added to gives it one. The switch itself comes
  // back through `made`, because the caller has to connect it and render() has to set it later.
  auto* row = new QWidget;
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(kit::label(title, kit::textFont(TextStyle::Subheadline)));
  h->addStretch(1);
  auto* s = new kit::Switch(row);
  s->setObjectName(id);
  // The title is a separate label, so without this name a screen reader would meet a switch that
  // says nothing about its purpose.
  s->setAccessibleName(title);
  h->addWidget(s);
  *made = s;
  return row;
}

}  // namespace

// One numbered step: its mark, title, caption and the step's own content,
// on a rounded card outlined green once the step is done.
class SetupView::Card : public kit::RoundedPanel {
 public:
  Card(int number, const QString& title, const QString& caption, QWidget* content, QWidget* parent)
      : kit::RoundedPanel(parent) {
    setObjectName(QStringLiteral("setup-step-%1").arg(number));
    setRadius(12);
    setFill(palette().color(QPalette::Base));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(14);
    mark_ = new StepMark(number, this);
    mark_->setObjectName(QStringLiteral("setup-step-mark"));
    row->addWidget(mark_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    texts->addWidget(kit::label(title, kit::textFont(TextStyle::Headline)));
    texts->addWidget(wrapped(caption, TextStyle::Body));
    texts->addWidget(content);
    // The labels and the content get the card as their parent here, when their layout joins the
    // card's own one. From then on the card owns and deletes them.
    row->addLayout(texts, 1);
    // Needs mark_, so it comes last. It gives the outline its first colour; the mark already
    // starts as not done and ignores the call.
    setDone(false);
  }
  void setDone(bool done) {
    done_ = done;
    mark_->setDone(done);
    // The colour is worked out on each call, also when `done` is unchanged, so the grey outline
    // follows the palette at the next render().
    setStroke(done ? kit::color::withAlpha(kit::color::green(), 0.4)
                   : kit::color::withAlpha(kit::color::secondary(this), 0.15));
  }
  bool done() const { return done_; }

 private:
  StepMark* mark_;
  bool done_ = false;
};

// The model takes references out of deps_, so deps_ has to stay declared before model_: it is then
// built first and destroyed last, and its shared pointer keeps the readiness port alive for as
// long as the model uses it. That pointer must not be null, as it is dereferenced here and in the
// build functions. The `deps` argument is empty once moved from; only deps_ may be read below.
SetupView::SetupView(Deps deps, std::function<void()> close, std::function<void()> relaunch, QWidget* parent)
    : QWidget(parent),
      deps_(std::move(deps)),
      close_(std::move(close)),
      relaunch_(std::move(relaunch)),
      model_({deps_.permissions, *deps_.readiness, deps_.clock, deps_.scheduler}) {
  setObjectName(QStringLiteral("setup-view"));
  setFixedSize(kWidth, kHeight);

  // Created without a parent; the scroll area takes ownership in setWidget().
  auto* column = new QWidget;
  auto* steps = new QVBoxLayout(column);
  steps->setContentsMargins(24, 24, 24, 24);
  steps->setSpacing(14);
  steps->addWidget(buildHeader());
  steps->addSpacing(6);
  keyNotice_ = new KeyStoreNotice(QStringLiteral("setup-key-store-notice"), deps_.keys, deps_.host,
                                  NoticeBox::Size::Regular, column);
  steps->addWidget(keyNotice_);
  sessionNotice_ =
      new SessionNotice(QStringLiteral("setup-session-notice"), NoticeBox::Size::Regular, column);
  steps->addWidget(sessionNotice_);
  // The place in cards_ is also the place in Steps::done: cards_[0] shows done[0], screen access,
  // and cards_[3] shows done[3], the two switches. A step moved in one has to move in the other.
  cards_[0] = new Card(1, tr("Let Quillomere show this screen"),
                       tr("So you can see this computer's screen on your other computer. The picture goes "
                          "live to your own devices only. Nothing is recorded or stored."),
                       buildScreenStep(), column);
  cards_[1] = new Card(
      2, tr("Let Quillomere use the mouse and keyboard"),
      tr("So your clicks and typing on the other computer become clicks and keystrokes on this computer."),
      buildInputStep(), column);
  cards_[2] = new Card(3, tr("Add your other computer"),
                       tr("Install Quillomere on your other computer. Open it, click Add Computer, and type "
                          "the code that appears here. Then click Allow on this computer."),
                       buildDeviceStep(), column);
  cards_[3] = new Card(4, tr("Keep this computer reachable"),
                       tr("So you can reach it whenever you need it, even after it restarts."),
                       buildReachableStep(), column);
  for (Card* card : cards_) steps->addWidget(card);
  steps->addSpacing(4);
  steps->addWidget(buildFooter());
  steps->addStretch(1);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("setup-steps"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The column takes the width of the visible area, so long captions wrap to it and only the
  // height scrolls. This is what allows the horizontal scroll bar to be switched off.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(column);

  auto* done = kit::button(tr("Done"), ControlSize::Regular);
  done->setObjectName(QStringLiteral("setup-done"));
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, [this] {
    if (close_) close_();
  });
  // Return is "Done" wherever the focus is: this is no dialog, so Qt would
  // not press a default button by itself.
  for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, done, &QPushButton::click);
  }
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(16, 16, 16, 16);
  bar->addStretch(1);
  bar->addWidget(done);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(scroll_, 1);
  outer->addWidget(kit::divider(this));
  outer->addLayout(bar);

  // Connected only after everything is built, because render() uses the widget members without
  // checking them for null.
  connect(&model_, &SetupModel::changed, this, &SetupView::render);
  if (deps_.keys) connect(deps_.keys, &KeyStoreStatus::changed, this, &SetupView::render);
  HostService& host = deps_.host;
  // A braced list needs one common element type, so only signals with the same signature fit in
  // it. A signal with other parameters needs a connect of its own.
  for (auto signal :
       {&HostService::viewersChanged, &HostService::pairingChanged, &HostService::pairingNoticeChanged,
        &HostService::keepAwakeChanged, &HostService::identityChanged})
    connect(&host, signal, this, &SetupView::render);
  // The signals report later changes only, so the first state has to be drawn by hand.
  render();
}

SetupView::~SetupView() = default;

QWidget* SetupView::buildHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  auto* icon = new QLabel(header);
  icon->setObjectName(QStringLiteral("setup-icon"));
  icon->setFixedSize(56, 56);
  // Asking with the pixel ratio keeps the icon sharp: at a ratio of 2, the 56 logical pixels are
  // filled from up to 112 real ones.
  icon->setPixmap(QApplication::windowIcon().pixmap(QSize(56, 56), devicePixelRatioF()));
  row->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  texts->addWidget(kit::label(tr("Set up Quillomere"), kit::textFont(TextStyle::Title2, QFont::DemiBold)));
  texts->addWidget(kit::label(tr("A few steps, about two minutes. You only do this once."),
                              kit::textFont(TextStyle::Body), true));
  row->addLayout(texts, 1);
  return header;
}

// Returns the block that render() hides as a whole once screen access is there. Within it the
// explanation, the guide and the restart hint are switched separately, depending on how the last
// request went.
QWidget* SetupView::buildScreenStep() {
  screenContent_ = new QWidget;
  auto* stack = new QVBoxLayout(screenContent_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  auto* request = kit::button(tr("Open Settings"), ControlSize::Regular, true);
  request->setObjectName(QStringLiteral("setup-screen-request"));
  screenGuide_ =
      new PaneGuideView(deps_.readiness->paneGuide(SettingsPane::ScreenRecording), TextStyle::Callout);
  request->setVisible(screenGuide_->guide().offered());
  connect(request, &QPushButton::clicked, this, [this] {
    deps_.permissions.requestScreen();
    // The result picks the text that follows: true means a settings window opened and leads to the
    // explanation, false leads to the guide. The call also starts the wait for the restart hint
    // and emits changed(), so render() runs before the click handler returns.
    model_.screenAsked(screenGuide_->openOrShow(*deps_.readiness, SettingsPane::ScreenRecording));
  });
  stack->addWidget(request);
  screenExplanation_ = wrapped(tr("In the window that opens, find Quillomere in the list and turn its switch "
                                  "on. If your computer asks to quit and reopen Quillomere, allow it."),
                               TextStyle::Callout);
  screenExplanation_->setObjectName(QStringLiteral("setup-screen-explanation"));
  stack->addWidget(screenExplanation_);
  screenGuide_->setObjectName(QStringLiteral("setup-screen-guide"));
  stack->addWidget(screenGuide_);
  // Appears only if a request did open a settings window and access is still missing after the
  // delay. Where the guide is shown instead, the hint stays away.
  restartHint_ = new QWidget;
  restartHint_->setObjectName(QStringLiteral("setup-restart-hint"));
  auto* hint = new QHBoxLayout(restartHint_);
  hint->setContentsMargins(0, 0, 0, 0);
  hint->addWidget(kit::label(tr("Switched it on, but no tick here yet?"), kit::textFont(TextStyle::Callout)));
  auto* restart = kit::button(tr("Restart Quillomere"), ControlSize::Regular);
  restart->setObjectName(QStringLiteral("setup-restart"));
  connect(restart, &QPushButton::clicked, this, [this] {
    if (relaunch_) relaunch_();
  });
  hint->addWidget(restart);
  hint->addStretch(1);
  stack->addWidget(restartHint_);
  return screenContent_;
}

// Works like the screen step but has no restart hint. The button is a member here because render()
// keeps it disabled until screen access is granted, which makes the user take the steps in order.
QWidget* SetupView::buildInputStep() {
  inputContent_ = new QWidget;
  auto* stack = new QVBoxLayout(inputContent_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  inputRequest_ = kit::button(tr("Open Settings"), ControlSize::Regular, true);
  inputRequest_->setObjectName(QStringLiteral("setup-input-request"));
  inputGuide_ =
      new PaneGuideView(deps_.readiness->paneGuide(SettingsPane::Accessibility), TextStyle::Callout);
  inputRequest_->setVisible(inputGuide_->guide().offered());
  connect(inputRequest_, &QPushButton::clicked, this, [this] {
    deps_.permissions.requestInput();
    model_.inputAsked(inputGuide_->openOrShow(*deps_.readiness, SettingsPane::Accessibility));
  });
  stack->addWidget(inputRequest_);
  inputExplanation_ = wrapped(tr("Find Quillomere in the list and turn its switch on. Your computer may ask "
                                 "for your password first."),
                              TextStyle::Callout);
  inputExplanation_->setObjectName(QStringLiteral("setup-input-explanation"));
  stack->addWidget(inputExplanation_);
  inputGuide_->setObjectName(QStringLiteral("setup-input-guide"));
  stack->addWidget(inputGuide_);
  return inputContent_;
}

// Stacks three blocks, one for each DeviceStep, of which render() shows exactly one. Hidden
// widgets take no room in a layout, so the card shrinks to the block in use. The texts start empty
// and are filled by render() when their block is shown.
QWidget* SetupView::buildDeviceStep() {
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);

  pairedLine_ = wrapped({}, TextStyle::Callout, false);
  pairedLine_->setObjectName(QStringLiteral("setup-paired-line"));
  stack->addWidget(pairedLine_);

  codeContent_ = new QWidget;
  codeContent_->setObjectName(QStringLiteral("setup-code"));
  auto* code = new QHBoxLayout(codeContent_);
  code->setContentsMargins(0, 0, 0, 0);
  code->setSpacing(16);
  // The call returns the surrounding widget for the layout and hands out the QR view inside it
  // through qr_, which render() fills.
  code->addWidget(kit::qrCodeOnWhite(130, &qr_, codeContent_));
  qr_->setObjectName(QStringLiteral("setup-qr"));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  texts->addStretch(1);
  texts->addWidget(kit::label(tr("Or type this code:"), kit::textFont(TextStyle::Callout), true));
  QFont codeFont = kit::monospacedFont(TextStyle::Title3);
  codeFont.setWeight(QFont::DemiBold);
  code_ = kit::label({}, codeFont);
  code_->setObjectName(QStringLiteral("setup-code-text"));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  texts->addWidget(code_);
  // A fixed text, not a countdown. The code goes away when the host signals a pairing change and
  // render() finds no open pairing.
  texts->addWidget(kit::label(tr("Valid for 3 minutes."), kit::textFont(TextStyle::Caption), true));
  texts->addStretch(1);
  code->addLayout(texts, 1);
  stack->addWidget(codeContent_);

  showCodeContent_ = new QWidget;
  auto* show = new QVBoxLayout(showCodeContent_);
  show->setContentsMargins(0, 0, 0, 0);
  show->setSpacing(8);
  notice_ = wrapped({}, TextStyle::Callout, false);
  notice_->setObjectName(QStringLiteral("setup-pairing-notice"));
  kit::setTextColor(notice_, kit::color::orange());
  show->addWidget(notice_);
  showCodeButton_ = kit::button(tr("Show Code"), ControlSize::Regular, true);
  showCodeButton_->setObjectName(QStringLiteral("setup-show-code"));
  connect(showCodeButton_, &QPushButton::clicked, this, &SetupView::showCode);
  show->addWidget(showCodeButton_);
  stack->addWidget(showCodeContent_);
  return content;
}

QWidget* SetupView::buildReachableStep() {
  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  // switchRow() sets loginSwitch_ during this call, so the connect below has to come after it.
  stack->addWidget(
      switchRow(tr("Open Quillomere at login"), &loginSwitch_, QStringLiteral("setup-open-at-login")));
  // This switch goes through the model, which polls the login item, while the other one goes
  // straight to the host, which has a signal of its own for it. The step counts as done only with
  // both switched on.
  connect(loginSwitch_, &kit::Switch::toggled, this, [this](bool on) { model_.setOpenAtLogin(on); });
  stack->addWidget(
      switchRow(tr("Keep this computer awake"), &awakeSwitch_, QStringLiteral("setup-keep-awake")));
  connect(awakeSwitch_, &kit::Switch::toggled, this, [this](bool on) { deps_.host.setKeepAwake(on); });
  stack->addWidget(
      wrapped(tr("For power cuts and restarts, see After a restart under the Quillomere icon in the tray."),
              TextStyle::Caption));
  return content;
}

QWidget* SetupView::buildFooter() {
  auto* footer = new QWidget;
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  const QFont font = kit::textFont(TextStyle::Callout);
  auto* lock = new kit::SymbolView(QStringLiteral("lock.shield"), QFontMetrics(font).height(),
                                   kit::color::secondary(this));
  row->addWidget(lock, 0, Qt::AlignTop);
  row->addWidget(wrapped(tr("Only devices you add can connect. Whenever one is connected, its name shows at "
                            "the Quillomere icon in the tray."),
                         TextStyle::Callout),
                 1);
  return footer;
}

// Only gathers facts; the choices are made in setup::steps(). The two permissions and the login
// item come from the model's last reading and can be a second old while the window is shown. The
// session and the host's state are read at the moment of the call.
setup::Steps SetupView::steps() const {
  const HostService& host = deps_.host;
  setup::Facts f;
  f.screen = model_.screen();
  f.input = model_.input();
  f.shareableSession = deps_.permissions.shareableSession();
  f.openAtLogin = model_.openAtLogin();
  f.keepAwake = host.keepAwake();
  f.hasViewers = !host.viewers().isEmpty();
  f.pairingUnsaved = host.pairingUnsaved();
  // A temporary identity offers no code: the key store's box says why.
  f.hasIdentity = host.identityStored();
  f.pairingOpen = host.pairing().has_value();
  // Looks into the pairing only after checking that there is one. With an invitation under way
  // both facts are true, so the step stays at ShowCode and the invitation's code is not displayed
  // here.
  f.pairingIsInvitation = host.pairing() && host.pairing()->invite;
  f.screenAsked = model_.wasScreenAsked();
  f.restartHint = model_.needsRestartHint();
  f.inputAsked = model_.wasInputAsked();
  f.screenOpenedNothing = model_.screenOpenedNothing();
  f.inputOpenedNothing = model_.inputOpenedNothing();
  return setup::steps(f);
}

// Brings every changing widget in line with one set of steps. It keeps nothing between calls, so
// any signal may trigger it, any number of times and in any order.
void SetupView::render() {
  const HostService& host = deps_.host;
  const setup::Steps s = steps();
  for (int i = 0; i < 4; ++i) cards_[i]->setDone(s.done[i]);

  keyNotice_->render();
  sessionNotice_->setVisible(s.sessionNotice);

  screenContent_->setVisible(s.screenRequest);
  screenExplanation_->setVisible(s.screenExplanation);
  // A guide without a file has nothing to show, so it stays hidden even when the step asks for it.
  screenGuide_->setVisible(s.screenGuide && !screenGuide_->guide().file.isEmpty());
  restartHint_->setVisible(s.restartHint);

  inputContent_->setVisible(s.inputRequest);
  inputRequest_->setEnabled(s.inputRequestEnabled);
  inputExplanation_->setVisible(s.inputExplanation);
  inputGuide_->setVisible(s.inputGuide && !inputGuide_->guide().file.isEmpty());

  pairedLine_->setVisible(s.device == setup::DeviceStep::Paired);
  codeContent_->setVisible(s.device == setup::DeviceStep::Code);
  showCodeContent_->setVisible(s.device == setup::DeviceStep::ShowCode);
  // Paired is chosen only if the list of viewers is not empty, so last() has an entry to return.
  if (s.device == setup::DeviceStep::Paired) {
    // The last entry of the list, as the host keeps it.
    pairedLine_->setText(tr("“%1” can now reach this computer. Add more devices any time from the Quillomere "
                            "icon in the tray.")
                             .arg(kit::isolatedName(host.viewers().last().name)));
  } else if (s.device == setup::DeviceStep::Code) {
    // Code is chosen only while a pairing is open, so pairing() holds a value here. The QR code
    // carries a URL made of the code and this host's device ID, fully encoded so that it stays a
    // valid address; the label shows the same code in the form to be typed.
    qr_->setText(host.pairing()->code.url(host.identity()->deviceID()).toString(QUrl::FullyEncoded));
    code_->setText(host.pairing()->code.display());
  } else {
    const auto& notice = host.pairingNotice();
    // Without a notice the label is hidden, so that no gap stays above the button.
    notice_->setVisible(notice.has_value());
    if (notice) notice_->setText(*notice);
    showCodeButton_->setEnabled(s.showCodeEnabled);
  }

  // Follows changes made elsewhere. If the login item is removed in the system's settings, the
  // next refresh reads false while the switch still says true, and the switch is turned off here.
  // Signals are blocked meanwhile, since toggled() would run the handler as if the user had
  // pressed the switch and send the value back to the system.
  if (loginSwitch_->isChecked() != model_.openAtLogin()) {
    const QSignalBlocker quiet(loginSwitch_);
    loginSwitch_->setChecked(model_.openAtLogin());
  }
  if (awakeSwitch_->isChecked() != host.keepAwake()) {
    const QSignalBlocker quiet(awakeSwitch_);
    awakeSwitch_->setChecked(host.keepAwake());
  }
}

// Reads the pairing back after opening it, as there may be none. opened_ holds a copy of the code,
// not a reference, so hideEvent() can still compare it after the host has closed or replaced that
// pairing.
void SetupView::showCode() {
  deps_.host.openPairing();
  if (const auto& pairing = deps_.host.pairing()) opened_ = pairing->code;
}

void SetupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Refreshes at once, so render() has run with current permissions by the time this returns, not
  // a second later.
  model_.start();
}

void SetupView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_.stop();
  // Only the code this window opened closes with it: a code opened from the
  // menu, or an invitation under way, is not the setup window's to end.
  const auto& pairing = deps_.host.pairing();
  // If code A was opened here and the menu has since replaced it with B, the comparison fails and
  // B stays open. If A has already ended, there is no pairing and nothing to close.
  if (opened_ && pairing && !pairing->invite && pairing->code == *opened_)
    deps_.host.closePairing(QStringLiteral("closed"));
  // Forgotten in every case, so that the next hiding judges only a code opened after this one.
  opened_.reset();
}

}  // namespace qm
