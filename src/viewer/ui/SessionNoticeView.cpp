#include "viewer/ui/SessionNoticeView.h"

#include "viewer/ui/SessionStatusView.h"

#include <QLabel>
#include <QPainter>

#include <algorithm>

namespace qm {
namespace {
constexpr int kMaxTextWidth = 420;
constexpr int kPaddingX = 16;
constexpr int kPaddingY = 10;
constexpr int kRadius = 10;
constexpr int kBottomMargin = 32;
constexpr int kSideMargin = 24;
}  // namespace

SessionNoticeView::SessionNoticeView(Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler) {
  setObjectName(QStringLiteral("session-notice"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  label_ = overlayLabel(this);
  label_->setObjectName(QStringLiteral("session-notice-text"));
  hide();
}

QString SessionNoticeView::text() const {
  return label_->text();
}

void SessionNoticeView::showText(const QString& text) {
  label_->setText(text);
  setAccessibleName(text);
  place();
  show();
  // The timer dies with the view.
  hideTimer_ = scheduler_.after(kShownFor, [this] { hide(); });
}

void SessionNoticeView::place() {
  QWidget* container = parentWidget();
  if (!container) return;
  // One line when it fits, wrapped at kMaxTextWidth (or the window's width)
  // otherwise; centred near the bottom edge.
  const int room = std::max(1, std::min(kMaxTextWidth, container->width() - 2 * (kSideMargin + kPaddingX)));
  // (A wrapping label's own hint is a wrapped width, not one line's.)
  const int line = label_->fontMetrics().horizontalAdvance(label_->text()) + 1;
  const int textWidth = std::min(room, line);
  const int textHeight = label_->heightForWidth(textWidth);
  const QSize size(textWidth + 2 * kPaddingX, textHeight + 2 * kPaddingY);
  setGeometry((container->width() - size.width()) / 2, container->height() - kBottomMargin - size.height(),
              size.width(), size.height());
  label_->setGeometry(kPaddingX, kPaddingY, textWidth, textHeight);
}

void SessionNoticeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgbF(0, 0, 0, kOverlayShade));
  p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

}  // namespace qm
