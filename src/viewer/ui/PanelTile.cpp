/*
 * Draws two kinds of session panel controls: a button tile painted by hand, and a row of child
 * widgets over a painted background. For the tile, layoutTitle() picks the font size and line
 * breaks from the width, and both heightForWidth() and paintEvent() call it, so the height asked
 * for matches what is drawn. The row passes the user's click on to its owner and takes the answer
 * back through setOn(), which also recolours the symbol.
 */
#include "viewer/ui/PanelTile.h"

#include "kit/Colors.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/Switch.h"
#include "kit/Symbol.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace qm {
namespace {

constexpr int kTileSymbol = 18;
constexpr int kTileSpacing = 5;
constexpr int kTileMinHeight = 58;
constexpr int kTilePadding = 4;
constexpr int kTileVerticalPadding = 8;
constexpr qreal kTileRadius = 12;
constexpr double kSmallestTitle = 0.7;
constexpr qreal kFaintFill = 0.07;

// Greedy word wrap; false when a single word is wider than `width`.
bool wrap(const QString& text, const QFontMetricsF& metrics, qreal width, QStringList& lines) {
  lines.clear();
  QString line;
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    // Gives up at once, so the caller can try a smaller font rather than let a word overflow;
    // `lines` may then hold a partial result.
    if (metrics.horizontalAdvance(word) > width) return false;
    const QString joined = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
    if (metrics.horizontalAdvance(joined) <= width) {
      line = joined;
    } else {
      lines.append(line);
      line = word;
    }
  }
  if (!line.isEmpty()) lines.append(line);
  return true;
}

}  // namespace

PanelTile::PanelTile(const QString& symbol, const QString& title, bool highlighted, bool largeText,
                     QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), highlighted_(highlighted), maxLines_(largeText ? 3 : 2) {
  setText(title);
  setAccessibleName(title);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  QFont font = kit::textFont(kit::TextStyle::Caption2);
  setFont(font);
}

PanelTile::TitleLayout PanelTile::layoutTitle(int width) const {
  const qreal available = std::max(1, width - 2 * kTilePadding);
  const QFont base = font();
  // QFontInfo gives pixels even when the font was set in points, where QFont::pixelSize() is -1.
  const qreal basePixels = QFontInfo(base).pixelSize();
  QStringList lines;
  QFont f = base;
  // With an 11 pixel base the loop ends at floor(7.7) = 7. The first size that fits wins, so the
  // title stays as large as it can.
  for (qreal px = basePixels; px >= std::floor(basePixels * kSmallestTitle); px -= 0.5) {
    f.setPixelSize(int(std::lround(px)));
    if (wrap(text(), QFontMetricsF(f), available, lines) && lines.size() <= maxLines_) return {f, lines};
  }
  // Still too long at the smallest size: cut the last line that fits.
  QFontMetricsF metrics(f);
  lines.clear();
  QString rest = text();
  for (int i = 0; i < maxLines_ && !rest.isEmpty(); ++i) {
    if (i == maxLines_ - 1) {
      lines.append(metrics.elidedText(rest, Qt::ElideRight, available));
      break;
    }
    // Shrinks from the whole rest to the longest prefix that fits, but keeps at least one
    // character, so that the pass makes progress.
    int cut = int(rest.size());
    while (cut > 1 && metrics.horizontalAdvance(rest.left(cut)) > available) --cut;
    // Looks one character past the cut, so a word ending right there stays whole: for "ab cd ef"
    // with cut 5, the space at 5 is found, not the one at 2. With no space, the word is split at
    // the cut.
    const int space = int(rest.left(cut + 1).lastIndexOf(QLatin1Char(' ')));
    if (space > 0 && cut < rest.size()) cut = space;
    lines.append(rest.left(cut).trimmed());
    rest = rest.mid(cut).trimmed();
  }
  return {f, lines};
}

int PanelTile::heightForWidth(int width) const {
  const TitleLayout title = layoutTitle(width);
  // An empty title still counts as one line. With a line spacing of 14, two lines give 16 + 18 + 5
  // + 28 = 67; one line gives 53 and is raised to 58.
  const int text =
      int(std::ceil(QFontMetricsF(title.font).lineSpacing() * std::max<qsizetype>(1, title.lines.size())));
  return std::max(kTileMinHeight, 2 * kTileVerticalPadding + kTileSymbol + kTileSpacing + text);
}

QSize PanelTile::sizeHint() const {
  return QSize(80, heightForWidth(80));
}

QSize PanelTile::minimumSizeHint() const {
  return QSize(40, kTileMinHeight);
}

void PanelTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = highlighted_ ? QColor(Qt::white) : palette().color(QPalette::WindowText);
  p.setPen(Qt::NoPen);
  p.setBrush(highlighted_ ? kit::color::accent(this) : kit::color::primaryFill(this, kFaintFill));
  p.drawRoundedRect(QRectF(rect()), kTileRadius, kTileRadius);
  if (hasFocus()) {
    // The 2 pixel pen is centred on its path, so the path is inset by 1 to keep the ring inside
    // the widget, with the radius reduced to match.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kit::color::accent(this), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kTileRadius - 1, kTileRadius - 1);
  }
  if (isDown()) {
    // A second faint layer over the fill, drawn before the symbol and title so that they keep
    // their colour.
    p.setPen(Qt::NoPen);
    p.setBrush(kit::color::primaryFill(this, kFaintFill));
    p.drawRoundedRect(QRectF(rect()), kTileRadius, kTileRadius);
  }

  const TitleLayout title = layoutTitle(width());
  const QFontMetricsF metrics(title.font);
  const qreal textHeight = metrics.lineSpacing() * title.lines.size();
  const qreal contentHeight = kTileSymbol + kTileSpacing + textHeight;
  qreal y = (height() - contentHeight) / 2;
  const QPixmap glyph = kit::symbolPixmap(symbol_, kTileSymbol, ink, devicePixelRatioF());
  p.drawPixmap(QPointF((width() - kTileSymbol) / 2.0, y), glyph);
  y += kTileSymbol + kTileSpacing;
  p.setFont(title.font);
  p.setPen(ink);
  for (const QString& line : title.lines) {
    p.drawText(QRectF(kTilePadding, y, width() - 2 * kTilePadding, metrics.lineSpacing()),
               Qt::AlignHCenter | Qt::AlignTop, line);
    y += metrics.lineSpacing();
  }
}

PanelToggle::PanelToggle(const QString& symbol, const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent) {
  symbol_ = new kit::SymbolView(symbol, 16, kit::color::secondary(this), this);
  symbol_->setFixedWidth(22);
  auto* titleLabel =
      kit::label(title, kit::textFont(kit::TextStyle::Subheadline, QFont::Medium), false, false, this);
  auto* detailLabel = kit::label(detail, kit::textFont(kit::TextStyle::Caption2), true, true, this);
  switch_ = new kit::Switch(this);
  switch_->setAccessibleName(title);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->addWidget(titleLabel);
  texts->addWidget(detailLabel);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(10);
  row->addWidget(symbol_, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);
  row->addWidget(switch_, 0, Qt::AlignVCenter);

  // setChecked() does not emit clicked, so a setOn() from the owner does not come back as a new
  // request.
  connect(switch_, &QAbstractButton::clicked, this, &PanelToggle::toggled);
  refreshSymbol();
}

bool PanelToggle::isOn() const {
  return switch_->isChecked();
}

void PanelToggle::setOn(bool on) {
  // Unchanged (the flip the user just made), the knob keeps sliding.
  switch_->setChecked(on);
  // Needed even when the switch already shows `on`: a user's click flips the switch without
  // recolouring the symbol.
  refreshSymbol();
}

void PanelToggle::refreshSymbol() {
  symbol_->setColor(isOn() ? kit::color::accent(this) : kit::color::secondary(this));
}

void PanelToggle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kit::color::primaryFill(this, kFaintFill));
  p.drawRoundedRect(QRectF(rect()), kTileRadius, kTileRadius);
}

}  // namespace qm
