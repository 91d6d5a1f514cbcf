#include "viewer/ui/SessionPanel.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Dot.h"
#include "kit/ElidedLabel.h"
#include "kit/Fonts.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"
#include "viewer/ViewerService.h"
#include "viewer/ui/LinkSummary.h"
#include "viewer/ui/PanelTile.h"
#include "viewer/ui/SessionControlsState.h"
#include "viewer/ui/SessionPanelModel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qm {
namespace {

constexpr qreal kFaintFill = 0.07;

// Straight onto the current session's "ctl" when it is open; otherwise
// nothing, and nothing is kept for later.
void sendNow(ViewerService& viewer, const ControlMessage& message) {
  if (const auto& session = viewer.viewerSession()) session->sendNow(message);
}

QLabel* heading(const QString& text, QWidget* parent) {
  return kit::label(text, kit::textFont(kit::TextStyle::Caption, QFont::DemiBold), true, false, parent);
}

// One of the host's displays: the whole row is a button.
class DisplayRow : public QAbstractButton {
 public:
  DisplayRow(const panel::DisplayRow& row, QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("display-%1").arg(row.id));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setCheckable(false);
    const QString name = kit::isolatedName(row.name);
    setAccessibleName(name);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->addWidget(new kit::SymbolView(QStringLiteral("display"), 16, {}, this));
    layout->addWidget(new kit::ElidedLabel(name, this), 1);
    if (row.current) {
      auto* mark = new kit::SymbolView(QStringLiteral("checkmark"), 14, kit::color::accent(this), this);
      mark->setObjectName(QStringLiteral("current-display"));
      layout->addWidget(mark);
    }
  }
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(hasFocus() ? QPen(kit::color::accent(this), 2) : QPen(Qt::NoPen));
    p.setBrush(kit::color::primaryFill(this, isDown() ? 2 * kFaintFill : kFaintFill));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
};

// The display rows: as tall as all of them unless held lower, then scrolling.
class DisplayList : public QScrollArea {
 public:
  explicit DisplayList(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("display-list"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::NoFocus);  // the rows take the keyboard, and Tab scrolls to them
    viewport()->setAutoFillBackground(false);
  }
  QSize sizeHint() const override {
    // QScrollArea's own hint stops at 24 lines of text.
    return widget() ? widget()->sizeHint() : QSize();
  }
};

// Its height at its (fixed) width.
int heightOf(const QWidget* w) {
  const QLayout* layout = w->layout();
  return layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(w->width())
                                               : w->sizeHint().height();
}

}  // namespace

SessionPanel::SessionPanel(ViewerService& viewer, const QString& hostName, QWidget* quickActions,
                           std::function<void()> disconnect, QWidget* parent)
    : QWidget(parent), viewer_(viewer), largeText_(panel::isLargeText(QApplication::font())) {
  setObjectName(QStringLiteral("session-panel"));
  setFixedWidth(largeText_ ? panel::kLargeTextWidth : panel::kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);

  // Header: dot, name, link badge.
  // The link's quality as a small filled circle.
  dot_ = new kit::Dot(8, this);
  auto* name = new kit::ElidedLabel(kit::isolatedName(hostName), this);
  name->setObjectName(QStringLiteral("host-name"));
  name->setFont(kit::textFont(kit::TextStyle::Headline));
  badge_ = kit::label({}, kit::monospacedFont(kit::TextStyle::Caption), true, false, this);
  badge_->setObjectName(QStringLiteral("link-badge"));
  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  names->addWidget(name);
  names->addWidget(badge_);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(dot_, 0, Qt::AlignVCenter);
  header->addLayout(names, 1);
  column->addLayout(header);

  quickActions->setParent(this);
  column->addWidget(quickActions);

  // Desktops: what the host offers of them.
  desktopSection_ = new QWidget(this);
  desktopSection_->setObjectName(QStringLiteral("desktop-section"));
  auto* desktops = new QVBoxLayout(desktopSection_);
  desktops->setContentsMargins(0, 0, 0, 0);
  desktops->setSpacing(6);
  desktops->addWidget(heading(tr("Desktops"), desktopSection_));
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(8);
  struct Tile {
    const char* symbol;
    QString title;
    DesktopAction action;
    const char* id;
  };
  const Tile desktopTiles[] = {
      {"chevron.left", tr("Previous Desktop"), DesktopAction::previous, "previous-desktop"},
      {"rectangle.3.group", tr("Overview"), DesktopAction::overview, "mission-control"},
      {"chevron.right", tr("Next Desktop"), DesktopAction::next, "next-desktop"},
  };
  for (const Tile& t : desktopTiles) {
    auto* tile = new PanelTile(QString::fromLatin1(t.symbol), t.title, false, largeText_, desktopSection_);
    tile->setObjectName(QString::fromLatin1(t.id));
    connect(tile, &QAbstractButton::clicked, this,
            [this, action = t.action] { viewer_.desktopAction(action); });
    tiles->addWidget(tile, 1);
    desktopTiles_.push_back({t.action, tile});
  }
  desktops->addLayout(tiles);
  column->addWidget(desktopSection_);

  // The host's displays, while it has two or more.
  displaySection_ = new QWidget(this);
  displaySection_->setObjectName(QStringLiteral("display-section"));
  auto* displays = new QVBoxLayout(displaySection_);
  displays->setContentsMargins(0, 0, 0, 0);
  displays->setSpacing(6);
  displays->addWidget(heading(tr("Display"), displaySection_));
  displayList_ = new DisplayList(displaySection_);
  // Holds the rows for as long as the panel lives, so that the list keeps
  // its place when the rows are made anew.
  auto* holder = new QWidget;
  holder->setAutoFillBackground(false);
  displayHolder_ = new QVBoxLayout(holder);
  displayHolder_->setContentsMargins(0, 0, 0, 0);
  displayList_->setWidget(holder);
  displays->addWidget(displayList_);
  column->addWidget(displaySection_);

  auto* leave = new QPushButton(kit::symbolIcon(QStringLiteral("xmark.circle"), kit::color::red()),
                                tr("Disconnect"), this);
  leave->setObjectName(QStringLiteral("disconnect-button"));
  QPalette red = leave->palette();
  red.setColor(QPalette::ButtonText, kit::color::red());
  leave->setPalette(red);
  leave->setMinimumHeight(leave->sizeHint().height() + 6);
  connect(leave, &QPushButton::clicked, this, [disconnect = std::move(disconnect)] {
    if (disconnect) disconnect();
  });
  column->addWidget(leave);

  connect(&viewer_, &ViewerService::displaysChanged, this, &SessionPanel::rebuildDisplays);
  connect(&viewer_, &ViewerService::currentDisplayChanged, this, &SessionPanel::rebuildDisplays);
  connect(&viewer_, &ViewerService::desktopActionsChanged, this, &SessionPanel::showDesktopActions);
  rebuildDisplays();
  showDesktopActions();
  setStats(LinkStats{});
}

void SessionPanel::setStats(const LinkStats& stats) {
  dot_->setColor(qualityColor(linkQuality(stats)));
  badge_->setText(panel::badgeText(stats));
}

void SessionPanel::showDesktopActions() {
  const QList<DesktopAction> offered = viewer_.desktopActions();
  for (const auto& [action, tile] : desktopTiles_) tile->setVisible(offered.contains(action));
  desktopSection_->setVisible(!offered.isEmpty());
  fitDisplayList();
  Q_EMIT contentChanged();
}

void SessionPanel::rebuildDisplays() {
  const QList<panel::DisplayRow> rows = panel::displayRows(viewer_.displays(), viewer_.currentDisplay());
  // The rows are made in a widget not yet shown, and shown with it: they are
  // laid out once, where each row shown on its own in a shown list would lay
  // out all those before it again. The old rows go with their widget.
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  for (const panel::DisplayRow& row : rows) {
    auto* button = new DisplayRow(row, list);
    // Also for the current display: the host decides, and the mark moves
    // when it reports its new display.
    connect(button, &QAbstractButton::clicked, this,
            [this, id = row.id] { sendNow(viewer_, ControlMessage::SelectDisplay{id}); });
    column->addWidget(button);
  }
  delete displayRows_;
  displayRows_ = list;
  displayHolder_->addWidget(list);
  list->show();  // now, not on a later turn: the panel is sized right away
  displaySection_->setVisible(!rows.isEmpty());
  fitDisplayList();
  Q_EMIT contentChanged();
}

void SessionPanel::setHeightLimit(std::optional<int> limit) {
  heightLimit_ = limit;
  fitDisplayList();
}

void SessionPanel::fitDisplayList() {
  // A layout keeps its children's sizes until they tell it of a change,
  // which a widget otherwise does on a later turn: told now, the heights
  // read here and by the window that sizes the panel are current.
  auto changed = [this] {
    displayList_->updateGeometry();
    displaySection_->updateGeometry();
    updateGeometry();
  };
  displayList_->setMaximumHeight(QWIDGETSIZE_MAX);
  changed();
  const int over = heightLimit_ ? heightOf(this) - *heightLimit_ : 0;
  if (over <= 0) return;
  // At least about two rows stay in view, whatever the screen.
  const int all = displayList_->sizeHint().height();
  displayList_->setMaximumHeight(std::max(std::min(all, 4 * fontMetrics().height()), all - over));
  changed();
}

SessionWindowPanel::SessionWindowPanel(ViewerService& viewer, SessionControlsState& state,
                                       const QString& hostName, Actions actions, QWidget* parent)
    : QWidget(parent), viewer_(viewer), state_(state), actions_(std::move(actions)) {
  const bool large = panel::isLargeText(QApplication::font());
  auto* quick = new QWidget;
  auto* quickColumn = new QVBoxLayout(quick);
  quickColumn->setContentsMargins(0, 0, 0, 0);
  quickColumn->setSpacing(14);
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(8);
  auto* fullScreen = new PanelTile(QStringLiteral("arrow.up.left.and.arrow.down.right"), tr("Full Screen"),
                                   false, large, quick);
  fullScreen->setObjectName(QStringLiteral("full-screen"));
  auto* copy = new PanelTile(QStringLiteral("doc.on.doc"), tr("Copy from Computer"), false, large, quick);
  copy->setObjectName(QStringLiteral("copy-from-mac"));
  tiles->addWidget(fullScreen, 1);
  tiles->addWidget(copy, 1);
  quickColumn->addLayout(tiles);
  hiDpi_ = new PanelToggle(QStringLiteral("sparkles"), tr("HiDPI"),
                           tr("Sharp text: the computer draws its desktop for this screen."), quick);
  hiDpi_->setObjectName(QStringLiteral("retina-toggle"));
  quickColumn->addWidget(hiDpi_);

  connect(fullScreen, &QAbstractButton::clicked, this, [this] {
    if (actions_.toggleFullScreen) actions_.toggleFullScreen();
  });
  connect(copy, &QAbstractButton::clicked, this, &SessionWindowPanel::requestClipboardFromHost);
  // The switch shows the state; a flip that differs asks the window to
  // change it, and the state's answer is what the switch then shows.
  connect(hiDpi_, &PanelToggle::toggled, this, [this](bool on) {
    if (on != state_.retina() && actions_.toggleHiDpi) actions_.toggleHiDpi();
    hiDpi_->setOn(state_.retina());
  });
  hiDpi_->setOn(state_.retina());
  connect(&state_, &SessionControlsState::retinaChanged, this, [this] { hiDpi_->setOn(state_.retina()); });

  panel_ = new SessionPanel(
      viewer_, hostName, quick,
      [this] {
        if (actions_.disconnect) actions_.disconnect();
      },
      this);
  connect(&state_, &SessionControlsState::statsChanged, this, [this] { panel_->setStats(state_.stats()); });
  panel_->setStats(state_.stats());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(panel_);
}

void SessionWindowPanel::requestClipboardFromHost() {
  sendNow(viewer_, ControlMessage::RequestClipboard{});
}

}  // namespace qm
