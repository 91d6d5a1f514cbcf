#include "viewer/ui/SessionWindowController.h"

#include "core/Settings.h"
#include "kit/UntrustedText.h"
#include "kit/WindowAccessible.h"
#include "viewer/ViewerService.h"
#include "viewer/ui/ControlButtonPosition.h"
#include "viewer/ui/FloatingControlView.h"
#include "viewer/ui/RemoteScreenView.h"
#include "viewer/ui/SessionControlsState.h"
#include "viewer/ui/SessionNoticeView.h"
#include "viewer/ui/SessionPanel.h"
#include "viewer/ui/SessionStatus.h"
#include "viewer/ui/SessionStatusView.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace qm {

namespace {
// Between the floating control and the panel it opens.
constexpr int kPopoverGap = 6;
}  // namespace

// The top-level window: holds the screen, the overlay and the control, lays
// them out, and reports closing and losing the active state.
class SessionWindowController::Window : public QWidget {
 public:
  explicit Window(SessionWindowController& owner) : owner_(owner) {
    kit::describeWindow(this, SessionWindowController::tr("Remote session"));
    setObjectName(QStringLiteral("session-window"));
    setAttribute(Qt::WA_DeleteOnClose, false);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    owner_.layoutContent();
  }
  void closeEvent(QCloseEvent* e) override {
    e->accept();  // hidden, not destroyed
    owner_.windowWillClose();
  }
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::ActivationChange && !isActiveWindow()) owner_.windowDidResignKey();
  }

 private:
  SessionWindowController& owner_;
};

// The session panel in a transient popup next to the floating control: a
// click elsewhere or Escape closes it.
class SessionWindowController::Popover : public QWidget {
 public:
  Popover(SessionWindowController& owner, QWidget* parent) : QWidget(parent, Qt::Popup), owner_(owner) {
    setObjectName(QStringLiteral("session-popover"));
    // The click that closes it does not also reach what lies under it (the
    // control would open it again at once).
    setAttribute(Qt::WA_NoMouseReplay);
    setAutoFillBackground(true);
  }

 protected:
  void hideEvent(QHideEvent* e) override {
    QWidget::hideEvent(e);
    owner_.popoverDidClose();
  }
  void paintEvent(QPaintEvent*) override {
    // A hairline edge, so the panel stands apart from a light remote screen.
    QPainter p(this);
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  }

 private:
  SessionWindowController& owner_;
};

SessionWindowController::SessionWindowController(ViewerService& viewer, const PairedHost& host,
                                                 Settings& settings, Scheduler& scheduler, QObject* parent)
    : QObject(parent),
      viewer_(viewer),
      host_(host),
      settings_(settings),
      scheduler_(scheduler),
      hostName_(host.name),
      controlsState_(std::make_unique<SessionControlsState>(retinaDesktopDefault(settings))) {
  window_ = new Window(*this);
  window_->setWindowTitle(kit::windowTitleName(hostName_));
  window_->resize(kContentSize);
  buildContent();
  bind();
  // The whole visible area of the screen; without a screen the window
  // manager places it.
  if (QGuiApplication::primaryScreen()) window_->setWindowState(Qt::WindowMaximized);
}

SessionWindowController::~SessionWindowController() {
  // Leaves the connection alone: the application may already have asked
  // for the next one.
  statsTimer_.reset();
  for (const auto& c : subscriptions_) QObject::disconnect(c);
  delete window_;
}

QWidget* SessionWindowController::window() const {
  return window_;
}

QWidget* SessionWindowController::popover() const {
  return popover_;
}

void SessionWindowController::show() {
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void SessionWindowController::close() {
  window_->close();
}

void SessionWindowController::buildContent() {
  screenView_ = new RemoteScreenView(scheduler_, window_);
  status_ = new SessionStatusView(window_);
  status_->onReconnect = [this] { reconnect(); };
  status_->onClose = [this] { close(); };
  // Above the screen and the overlay, below the control.
  notice_ = new SessionNoticeView(scheduler_, window_);

  floating_ = new FloatingControlView(*controlsState_, settings_, window_);
  floating_->onClick = [this] { togglePopover(); };
  floating_->raise();

  popover_ = new Popover(*this, window_);
  panel_ = new SessionWindowPanel(
      viewer_, *controlsState_, hostName_,
      {[this] { toggleFullScreen(); }, [this] { toggleHiDpi(); }, [this] { window_->close(); }}, popover_);
  auto* layout = new QVBoxLayout(popover_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(panel_);
  connect(panel_->panel(), &SessionPanel::contentChanged, this, [this] {
    if (popover_->isVisible()) placePopover();
  });

  screenView_->onInput = [this](const InputEvent& e) { forwardInput(e); };
  screenView_->onPaste = [this](const QString& text) { return forwardPaste(text); };
  screenView_->onCopy = [this] { requestCopy(); };
  window_->setFocusProxy(screenView_);
  layoutContent();
}

void SessionWindowController::layoutContent() {
  const QRect all = window_->rect();
  screenView_->setGeometry(all);
  status_->setGeometry(all);
  notice_->place();
  // Keeps its place as fractions of the window; a drag under way wins.
  if (!floating_->isPressed()) floating_->applyPlacement(false);
}

void SessionWindowController::bind() {
  // Each published value arrives on a later turn of the event loop: once
  // now, then at every change.
  auto later = [this](auto signal, auto slot) {
    subscriptions_.append(connect(&viewer_, signal, this, slot, Qt::QueuedConnection));
  };
  later(&ViewerService::videoTrackChanged, &SessionWindowController::trackChanged);
  later(&ViewerService::connectionChanged, &SessionWindowController::updateStatus);
  later(&ViewerService::captureBlockedChanged, &SessionWindowController::updateStatus);
  later(&ViewerService::linkInterruptedChanged, &SessionWindowController::updateStatus);
  later(&ViewerService::serverUnreachableChanged, &SessionWindowController::updateStatus);
  later(&ViewerService::hostsChanged, &SessionWindowController::updateStatus);
  later(&ViewerService::clipboardUpdate, &SessionWindowController::copyToPasteboard);
  QTimer::singleShot(0, this, [this] {
    if (closed_) return;
    trackChanged();
    updateStatus();
  });
  statsTimer_ = scheduler_.every(kStatsInterval, kStatsInterval, [this] { refreshStats(); });

  // The window's native handle exists from here on; it reports moves to
  // another screen.
  window_->winId();
  if (QWindow* handle = window_->windowHandle()) {
    subscriptions_.append(connect(handle, &QWindow::screenChanged, this, [this] {
      sendViewport();
      sendRetinaIfChanged();
    }));
  }
}

// --- following the service

void SessionWindowController::trackChanged() {
  const auto& track = viewer_.videoTrack();
  if (!track) {
    screenView_->detachTrack();
    return;
  }
  if (track == screenView_->track()) return;  // two reports of one change
  screenView_->attach(track);
  screenView_->setFocus(Qt::OtherFocusReason);
  // Every new track (each connection and reconnection) hears both once.
  sendViewport();
  viewport_.forget();
  sendRetinaIfChanged();
}

void SessionWindowController::updateStatus() {
  const SessionStatus s =
      SessionStatus::of(viewer_.connection(), viewer_.captureBlocked(), viewer_.linkInterrupted(),
                        viewer_.serverUnreachable(), hostPaired());
  screenView_->setCaptureShortcuts(s.captureShortcuts);
  const bool hadKeyboard = status_->isAncestorOf(QApplication::focusWidget());
  status_->apply(s);
  // The keyboard goes back to the remote screen when the overlay's buttons
  // are gone, and whenever keys go to the host again: Tab while they did not
  // (during "Reconnecting…") may have moved it to the floating control. The
  // window's own focus is meant, so an open panel keeps the keyboard.
  if ((hadKeyboard && !s.ended) || (s.captureShortcuts && window_->focusWidget() != screenView_))
    screenView_->setFocus(Qt::OtherFocusReason);
}

bool SessionWindowController::hostPaired() const {
  const auto& hosts = viewer_.hosts();
  return std::any_of(hosts.begin(), hosts.end(), [this](const PairedHost& h) { return h.id == host_.id; });
}

QScreen* SessionWindowController::screen() const {
  if (QWindow* handle = window_->windowHandle(); handle && handle->screen()) return handle->screen();
  return QGuiApplication::primaryScreen();
}

std::optional<ScreenMetrics> SessionWindowController::screenMetrics() const {
  QScreen* s = screen();
  if (!s) return std::nullopt;
  // The desktop keeps no area of the screen from windows the way a camera
  // housing does: no top inset.
  return ScreenMetrics{QSizeF(s->geometry().size()), s->devicePixelRatio(), 0};
}

void SessionWindowController::sendViewport() {
  const auto metrics = screenMetrics();
  const auto& session = viewer_.viewerSession();
  if (!metrics || !session) return;
  session->send(ViewportPolicy::viewport(*metrics));
}

void SessionWindowController::sendRetinaIfChanged() {
  const auto metrics = screenMetrics();
  if (!metrics) return;
  const auto request = viewport_.retinaIfChanged(*metrics, controlsState_->retina());
  const auto& session = viewer_.viewerSession();
  if (request && session) session->send(*request);
}

void SessionWindowController::refreshStats() {
  const auto& session = viewer_.viewerSession();
  if (!session) return;
  // Delivered on the main thread, and not at all once the session is gone;
  // the timer (and with it this call) dies with the controller.
  QPointer<SessionControlsState> state = controlsState_.get();
  session->collectStats([state](const LinkStats& stats) {
    if (state) state->setStats(stats);
  });
}

// --- input and clipboard

void SessionWindowController::forwardInput(const InputEvent& event) {
  const auto& session = viewer_.viewerSession();
  if (viewer_.canSendInput() && session) session->send(event);
}

bool SessionWindowController::forwardPaste(const QString& text) {
  const auto& session = viewer_.viewerSession();
  // The keys would be dropped as well.
  if (!viewer_.canSendInput() || !session) return true;
  switch (session->sendClipboard(text)) {
    case ViewerSession::Paste::sent:
      return true;
    case ViewerSession::Paste::tooLarge:
      notice_->showText(tr("Not pasted: the copied text is too large to send."));
      return false;
    case ViewerSession::Paste::notSent:
      break;
  }
  return false;
}

void SessionWindowController::requestCopy() {
  // No input check: a copy may still be asked for while the link is interrupted.
  if (const auto& session = viewer_.viewerSession()) session->sendNow(ControlMessage::RequestClipboard{});
}

void SessionWindowController::copyToPasteboard(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

// --- actions

void SessionWindowController::reconnect() {
  // A host forgotten meanwhile is no longer trusted with a session.
  if (!hostPaired()) return;
  viewer_.connect(host_, ViewerService::kUserRetries);
}

void SessionWindowController::toggleHiDpi() {
  const bool on = !controlsState_->retina();
  controlsState_->setRetina(on);
  settings_.setBool(control::kRetinaKey, on);
  sendRetinaIfChanged();
}

void SessionWindowController::toggleFullScreen() {
  popover_->hide();
  window_->setWindowState(window_->windowState() ^ Qt::WindowFullScreen);
}

void SessionWindowController::togglePopover() {
  if (popover_->isVisible()) {
    popover_->hide();
    return;
  }
  placePopover();
  popover_->show();
  controlsState_->setOpen(true);
}

void SessionWindowController::placePopover() {
  QScreen* s = screen();
  // As tall as its content, which keeps within the screen's height by
  // scrolling its display list. (adjustSize() would stop at two thirds of the
  // screen.)
  popover_->ensurePolished();  // sizes as they will be drawn
  panel_->panel()->setHeightLimit(s ? std::optional(s->availableGeometry().height()) : std::nullopt);
  panel_->updateGeometry();
  // Now, not on a later turn: the popover's minimum size comes from its
  // layout, and a stale one would hold it at its old height.
  if (QLayout* layout = popover_->layout()) layout->activate();
  QSize want = popover_->sizeHint();
  if (const QLayout* layout = popover_->layout(); layout && layout->hasHeightForWidth())
    want.setHeight(layout->totalHeightForWidth(want.width()));
  popover_->resize(want);
  const QRect control = floating_->geometry();
  const QSize size = popover_->size();
  // Beside the control, on the side with more room.
  const bool leftOfIt = control.center().x() > window_->rect().center().x();
  QPoint at = leftOfIt ? QPoint(control.left() - kPopoverGap - size.width(), 0)
                       : QPoint(control.right() + 1 + kPopoverGap, 0);
  at.setY(control.center().y() - size.height() / 2);
  at = window_->mapToGlobal(at);
  // Inside the window when it is tall enough, and on the screen in any case.
  const QRect inWindow(window_->mapToGlobal(QPoint(0, 0)), window_->size());
  if (size.height() <= inWindow.height())
    at.setY(std::clamp(at.y(), inWindow.top(), inWindow.bottom() + 1 - size.height()));
  if (s) {
    const QRect area = s->availableGeometry();
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
  }
  popover_->move(at);
}

void SessionWindowController::popoverDidClose() {
  controlsState_->setOpen(false);
  if (!closed_) screenView_->setFocus(Qt::PopupFocusReason);
}

// --- window events

void SessionWindowController::windowWillClose() {
  if (closed_) return;
  closed_ = true;
  popover_->hide();
  notice_->hide();
  statsTimer_.reset();
  for (const auto& c : subscriptions_) QObject::disconnect(c);
  subscriptions_.clear();
  screenView_->detachTrack();
  viewer_.disconnect();
  Q_EMIT closed();
}

void SessionWindowController::windowDidResignKey() {
  screenView_->releaseHeldModifiers();
}

}  // namespace qm
