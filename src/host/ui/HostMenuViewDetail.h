#pragma once

// Shared by the files of HostMenuView; not part of its interface.

#include "host/ui/HostMenuView.h"
#include "kit/Colors.h"
#include "kit/Fonts.h"
#include "kit/RoundedPanel.h"

#include <QBoxLayout>
#include <QLabel>
#include <QWidget>

namespace qm {

struct HostMenuView::DeviceRow {
  PairedViewer viewer;
  QWidget* widget = nullptr;
  QLabel* lastConnected = nullptr;
};

namespace hostmenu {

// Content padded by 10 on a rounded rectangle of `color` at 12 %.
inline kit::RoundedPanel* tintedBox(const QColor& color, QBoxLayout* content, QWidget* parent) {
  auto* box = new kit::RoundedPanel(parent);
  box->setRadius(8);
  box->setFill(kit::color::withAlpha(color, 0.12));
  content->setContentsMargins(10, 10, 10, 10);
  box->setLayout(content);
  return box;
}

inline QFont mediumFont(kit::TextStyle style) {
  return kit::textFont(style, QFont::Medium);
}

inline void setVisibleIfChanged(QWidget* w, bool visible) {
  if (w->isVisibleTo(w->parentWidget()) != visible) w->setVisible(visible);
}

}  // namespace hostmenu
}  // namespace qm
