#include "host/ui/HomeWindow.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/RoundedPanel.h"
#include "kit/Symbol.h"
#include "kit/WindowAccessible.h"

#include <QBoxLayout>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QVariantAnimation>

#include <cmath>

namespace qm {

using kit::TextStyle;

// --- model

void HomeModel::setArrowX(std::optional<int> x) {
  if (x == arrowX_) return;
  arrowX_ = x;
  emit arrowXChanged();
}

void HomeModel::bouncePointer() {
  ++pointed_;
  emit pointedChanged();
}

// --- view

// The arrow up to the tray icon, in a strip across the window's top. It
// bounces up three times whenever the model says so.
class HomeView::Arrow : public QWidget {
 public:
  static constexpr int kSymbolSize = 17;
  static constexpr double kLift = 6;

  Arrow(HomeModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setFixedHeight(kStripHeight);
    bounce_.setStartValue(0.0);
    bounce_.setEndValue(1.0);
    bounce_.setDuration(280);
    bounce_.setLoopCount(3);
    connect(&bounce_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&model_, &HomeModel::arrowXChanged, this, qOverload<>(&QWidget::update));
    connect(&model_, &HomeModel::pointedChanged, this, [this] {
      bounce_.stop();
      bounce_.start();
    });
  }

  std::optional<int> centre() const {
    if (!model_.arrowX()) return std::nullopt;
    return std::clamp(*model_.arrowX(), kArrowMin, kArrowMax);
  }
  bool bouncing() const { return bounce_.state() == QAbstractAnimation::Running; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto x = centre();
    if (!x) return;
    const double t = bouncing() ? bounce_.currentValue().toDouble() : 0.0;
    const double lift = kLift * std::sin(t * M_PI);
    QPainter p(this);
    const QPixmap arrow = kit::symbolPixmap(QStringLiteral("arrow.up"), kSymbolSize, kit::color::accent(this),
                                            devicePixelRatioF());
    p.drawPixmap(QPointF(*x - kSymbolSize / 2.0, kStripHeight / 2.0 - kSymbolSize / 2.0 - lift), arrow);
  }

 private:
  HomeModel& model_;
  QVariantAnimation bounce_;
};

HomeView::HomeView(HomeModel& model, HostMenuView::Deps deps, HostMenuView::Actions actions, QWidget* parent)
    : QWidget(parent), model_(model) {
  setObjectName(QStringLiteral("home-view"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  arrow_ = new Arrow(model_, this);
  arrow_->setObjectName(QStringLiteral("home-arrow"));
  column->addWidget(arrow_);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  const QFont title2 = kit::textFont(TextStyle::Title2);
  auto* symbol = new kit::SymbolView(QStringLiteral("menubar.arrow.up.rectangle"),
                                     QFontMetrics(title2).height(), kit::color::accent(this));
  symbol->setFixedWidth(28);
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  texts->addWidget(
      kit::label(tr("Quillomere lives in the tray"), kit::textFont(TextStyle::Subheadline, QFont::DemiBold)));
  auto* detail = kit::label(tr("Click its icon in the tray, or open Quillomere again, to get back here. "
                               "Closing this window does not quit it."),
                            kit::textFont(TextStyle::Caption), true, true);
  detail->setObjectName(QStringLiteral("home-banner-detail"));
  texts->addWidget(detail);
  row->addLayout(texts, 1);
  auto* banner = new kit::RoundedPanel(this);
  banner->setObjectName(QStringLiteral("home-banner"));
  banner->setRadius(8);
  banner->setFill(kit::color::withAlpha(kit::color::accent(this), 0.10));
  banner->setLayout(row);
  auto* bannerPad = new QVBoxLayout;
  bannerPad->setContentsMargins(14, 0, 14, 2);
  bannerPad->addWidget(banner);
  column->addLayout(bannerPad);

  panel_ = new HostMenuView(std::move(deps), std::move(actions), this);
  column->addWidget(panel_);
}

std::optional<int> HomeView::arrowCentre() const {
  return arrow_->centre();
}

// --- window

namespace {

QList<home::Screen> desktopScreens() {
  QList<home::Screen> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back({s->geometry(), s->availableGeometry()});
  return out;
}

}  // namespace

HomeWindowController::HomeWindowController(Deps deps, HostMenuView::Actions actions, QObject* parent)
    : QObject(parent),
      deps_(std::move(deps)),
      scheduler_(deps_.panel.scheduler ? *deps_.panel.scheduler : Scheduler::system()) {
  if (!deps_.screens) deps_.screens = desktopScreens;
  window_ = new QWidget(
      nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  kit::describeWindow(window_, tr("Home"));
  window_->setObjectName(QStringLiteral("home-window"));
  window_->setWindowTitle(QStringLiteral("Quillomere"));
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  view_ = new HomeView(model_, deps_.panel, std::move(actions), window_);
  layout->addWidget(view_);
  window_->installEventFilter(this);
}

HomeWindowController::~HomeWindowController() {
  window_->removeEventFilter(this);
  delete window_;
}

std::optional<QRect> HomeWindowController::locateStatusItemFrame() const {
  std::optional<QRect> icon;
  if (deps_.trayIconGeometry) {
    const QRect r = deps_.trayIconGeometry();
    if (!r.isEmpty()) icon = r;
  }
  return home::statusItemFrame(icon, deps_.screens());
}

void HomeWindowController::show(int retries) {
  retry_.reset();
  if (!locateStatusItemFrame() && retries > 0) {
    // The tray may not have placed the icon yet.
    retry_ = scheduler_.after(kRetryDelay, [this, retries] { show(retries - 1); });
    return;
  }
  layoutUnderStatusItem();
  window_->show();
  window_->raise();
  window_->activateWindow();
  bounce_ = scheduler_.after(kBounceDelay, [this] { model_.bouncePointer(); });
}

void HomeWindowController::layoutUnderStatusItem() {
  placing_ = true;
  window_->layout()->activate();
  window_->adjustSize();
  const QList<home::Screen> screens = deps_.screens();
  const QRect frame = window_->frameGeometry();
  placedMargins_ = frameMargins();
  const home::Placement placement = home::placeUnder(locateStatusItemFrame(), screens, frame.width());
  // Where the frame goes. Kept as placed: a window placed while hidden
  // reports its frame where it was before until it is shown, when Qt puts
  // the frame there; kept as reported, the place would be off by the frame's
  // border, and the window moved there at its next resize.
  std::optional<QPoint> placed;
  if (placement.underIcon) {
    placed = placement.topLeft;
    // The arrow is drawn in the content, which starts inside the frame's
    // left border.
    model_.setArrowX(*placement.arrowX - placedMargins_.left());
  } else {
    model_.setArrowX(std::nullopt);
    if (!screens.isEmpty()) {
      QRect centred = frame;
      centred.moveCenter(screens.first().available.center());
      placed = centred.topLeft();
    }
  }
  if (placed) window_->move(*placed);
  keeper_.keep(placed.value_or(window_->frameGeometry().topLeft()));
  placing_ = false;
}

std::optional<int> HomeWindowController::top() const {
  if (const auto kept = keeper_.kept()) return kept->y();
  return std::nullopt;
}

QMargins HomeWindowController::frameMargins() const {
  const QRect frame = window_->frameGeometry();
  const QRect content = window_->geometry();
  return {content.left() - frame.left(), content.top() - frame.top(), frame.right() - content.right(),
          frame.bottom() - content.bottom()};
}

void HomeWindowController::moveFrame(QPoint topLeft) {
  placing_ = true;
  window_->move(topLeft);
  placing_ = false;
}

bool HomeWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return QObject::eventFilter(watched, event);
  const bool moved = event->type() == QEvent::Move;
  const bool resized = event->type() == QEvent::Resize;
  // Every geometry that Qt sends the window manager, for this controller or
  // anyone else, comes with an event of the program's own; what the manager
  // reports comes as a spontaneous one, possibly long after.
  if ((moved || resized) && !event->spontaneous())
    keeper_.sent(window_->geometry().topLeft(), window_->frameGeometry().topLeft(), window_->size());
  if (placing_ || !window_->isVisible()) return QObject::eventFilter(watched, event);
  if (frameMargins() != placedMargins_) {
    // The window manager framed the window after it was placed (it tells the
    // frame's size only once the window is up, and with no event of its
    // own): place it again, frame included.
    layoutUnderStatusItem();
    return QObject::eventFilter(watched, event);
  }
  if (resized && event->spontaneous()) {
    // The layout fixes the window's size to its content's, which the window
    // system does not enforce: a late answer to a size sent before the
    // panel grew or shrank would leave the window that size.
    const QSize fitting = window_->minimumSize();
    if (fitting == window_->maximumSize()) {
      if (const auto size = keeper_.reportedSize(window_->size(), fitting)) window_->resize(*size);
    }
  }
  const QPoint frame = window_->frameGeometry().topLeft();
  std::optional<QPoint> back;
  if (resized) {
    // The content grew or shrank: the window keeps its top edge and changes
    // at the bottom.
    back = keeper_.resized(frame);
  } else if (moved && event->spontaneous()) {
    // Dragged by the user, or a late answer to one of the program's own
    // moves or resizes, which must not stick.
    back = keeper_.reported(window_->geometry().topLeft(), frame);
  } else if (moved) {
    // Moved by the program for the user.
    keeper_.keep(frame);
  }
  if (back) moveFrame(*back);
  return QObject::eventFilter(watched, event);
}

}  // namespace qm
