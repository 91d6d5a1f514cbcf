/*
 * Builds one line of a host list from child widgets and fills them from row_, the copy of the
 * model that the whole row reads. The constructor, setRow() and a palette change lead to render(),
 * while a resize redoes only the name, whose cut depends on the width. Clicks change nothing here:
 * they go out as signals carrying row_. The separator is drawn by hand in paintEvent() and takes
 * no part in the layout.
 */
#include "viewer/ui/HostRow.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/Symbol.h"
#include "kit/UntrustedText.h"

#include <QBoxLayout>
#include <QContextMenuEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>

namespace qm {

namespace {
constexpr int kMenuIcon = 18;
}

HostRow::HostRow(const HostRowModel& row, QWidget* parent) : QWidget(parent), row_(row) {
  setObjectName(QStringLiteral("host-row"));

  const int symbolSize = QFontMetrics(kit::textFont(kit::TextStyle::Title2)).height() + 4;
  symbol_ = new kit::SymbolView(QStringLiteral("macmini"), symbolSize, {}, this);

  name_ = kit::label({}, kit::textFont(kit::TextStyle::Body, QFont::Medium), false, false, this);
  name_->setObjectName(QStringLiteral("host-name"));
  status_ = kit::label({}, kit::textFont(kit::TextStyle::Caption), false, false, this);
  status_->setObjectName(QStringLiteral("host-status"));
  // A long name is cut at the row's edge, not the row widened by it.
  name_->setMinimumWidth(1);
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  connect_ = new QPushButton(tr("Connect"), this);
  connect_->setObjectName(QStringLiteral("host-connect"));
  // In a dialog a push button is auto-default unless told otherwise, and Return could then press
  // it.
  connect_->setAutoDefault(false);

  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("host-menu"));
  invite_ = menu_->addAction(tr("Add Another Device"));
  invite_->setObjectName(QStringLiteral("host-invite"));
  forget_ = menu_->addAction(tr("Forget This Computer"));
  forget_->setObjectName(QStringLiteral("host-forget"));

  menuButton_ = new QToolButton(this);
  menuButton_->setObjectName(QStringLiteral("host-menu-button"));
  menuButton_->setAutoRaise(true);
  menuButton_->setIconSize(QSize(kMenuIcon, kMenuIcon));
  menuButton_->setToolTip(tr("More"));
  menuButton_->setAccessibleName(tr("More"));
  menuButton_->setFocusPolicy(Qt::StrongFocus);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(name_);
  texts->addWidget(status_);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 8, 8, 8);
  layout->setSpacing(10);
  layout->addWidget(symbol_, 0, Qt::AlignVCenter);
  // The stretch gives the texts all the spare width, which keeps the buttons at the right edge.
  layout->addLayout(texts, 1);
  layout->addWidget(connect_, 0, Qt::AlignVCenter);
  layout->addWidget(menuButton_, 0, Qt::AlignVCenter);

  // The lambdas read row_ when the click comes, so after setRow() the signals carry the new model.
  QObject::connect(connect_, &QPushButton::clicked, this, [this] { emit connectChosen(row_); });
  QObject::connect(invite_, &QAction::triggered, this, [this] { emit inviteChosen(row_); });
  QObject::connect(forget_, &QAction::triggered, this, [this] { emit forgetChosen(row_); });
  // The menu pops up without a nested event loop, so the row may be
  // re-rendered, or go, while it is open.
  QObject::connect(menuButton_, &QToolButton::clicked, this,
                   [this] { popUpMenu(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); });
  setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(this, &QWidget::customContextMenuRequested, this,
                   [this](const QPoint& pos) { popUpMenu(mapToGlobal(pos)); });

  // This comes last because render() uses the widgets and actions made above. The name may not
  // have its final width yet; resizeEvent() then cuts it again.
  render();
}

void HostRow::setRow(const HostRowModel& row) {
  if (row == row_) return;
  row_ = row;
  render();
}

void HostRow::render() {
  using Status = ViewerService::HostStatus;
  const bool online = row_.status == Status::online;
  setProperty("hostID", row_.host.id);
  symbol_->setColor(online ? kit::color::accent(this) : kit::color::secondary(this));
  renderName();
  status_->setText(row_.statusText());
  kit::setTextColor(status_, online ? kit::color::green() : kit::color::secondary(this));
  connect_->setEnabled(row_.canConnect());
  invite_->setEnabled(row_.canInvite());
  // The button's text is the same in each row, so the name tells a screen reader's user which host
  // it connects to.
  connect_->setAccessibleDescription(kit::cleanName(row_.host.name));
  menuButton_->setIcon(kit::symbolIcon(QStringLiteral("ellipsis.circle"), kit::color::secondary(this)));
}

void HostRow::renderName() {
  // Cut inside the isolating marks, so that they still enclose what is shown.
  const QString name = kit::cleanName(row_.host.name);
  // The width can be 0 before the first layout; the cut is then made for 1 pixel.
  const QString shown = name_->fontMetrics().elidedText(name, Qt::ElideRight, std::max(1, name_->width()));
  name_->setText(kit::isolatedName(shown));
}

void HostRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout has already handled the resize by now, so name_ has its new width.
  renderName();
}

void HostRow::setSeparatorVisible(bool visible) {
  if (visible == separator_) return;
  separator_ = visible;
  update();
}

void HostRow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  if (!separator_) return;
  QPainter p(this);
  // A pen of width 0 is cosmetic: it stays one device pixel wide at any scaling.
  p.setPen(QPen(kit::color::primaryFill(this, 0.12), 0));
  // Half a pixel up is the middle of the last row of pixels: a height of 56 gives 55.5.
  const qreal y = height() - 0.5;
  // The 8 matches the layout's right margin, so the line ends where the menu button does.
  p.drawLine(QPointF(name_->x(), y), QPointF(width() - 8, y));
}

void HostRow::popUpMenu(const QPoint& globalPos) {
  menu_->popup(globalPos);
}

void HostRow::changeEvent(QEvent* event) {
  // Colours come from the palette: follow a theme change.
  if (event->type() == QEvent::PaletteChange) render();
  QWidget::changeEvent(event);
}

}  // namespace qm
