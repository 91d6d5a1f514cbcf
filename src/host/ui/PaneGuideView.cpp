/*
 * Shows which file to edit and the lines to add, as a fallback for settings that no window opens
 * for. The texts are fixed at construction; openOrShow() decides whether they appear.
 */
#include "host/ui/PaneGuideView.h"

#include "kit/Controls.h"

#include <QVBoxLayout>

namespace qm {

PaneGuideView::PaneGuideView(const PaneGuide& guide, kit::TextStyle style, QWidget* parent)
    : QWidget(parent), guide_(guide) {
  setObjectName(QStringLiteral("pane-guide"));
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);
  instruction_ = kit::label(
      tr("As administrator, add these lines to %1 (make the file if there is none). They take effect "
         "after a restart.")
          .arg(guide_.file),
      kit::textFont(style), true, true);
  instruction_->setObjectName(QStringLiteral("pane-guide-instruction"));
  lines_ = kit::label(guide_.lines, kit::monospacedFont(style));
  lines_->setObjectName(QStringLiteral("pane-guide-lines"));
  lines_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  stack->addWidget(instruction_);
  stack->addWidget(lines_);
  // An explicitly hidden child stays hidden when its parent is shown, so only show() reveals it.
  hide();
}

QString PaneGuideView::instruction() const {
  return instruction_->text();
}

QString PaneGuideView::lines() const {
  return lines_->text();
}

bool PaneGuideView::openOrShow(ReadinessPort& port, SettingsPane pane) {
  // openPane() is tried only if the guide says a window exists; a failed attempt falls through to
  // the written guide. False therefore covers both a guide shown and, with no file named, nothing
  // shown.
  if (guide_.opens && port.openPane(pane)) return true;
  if (!guide_.file.isEmpty()) show();
  return false;
}

}  // namespace qm
