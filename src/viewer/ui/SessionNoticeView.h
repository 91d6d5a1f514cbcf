#pragma once

#include "core/Clock.h"

#include <QWidget>

class QLabel;

namespace qm {

// A short message near the bottom of the session window, in the status
// overlay's look, for something the user did that could not be done (a paste
// too large to send). It lets clicks through and goes away by itself.
class SessionNoticeView : public QWidget {
  Q_OBJECT
 public:
  static constexpr Duration kShownFor = 5s;

  explicit SessionNoticeView(Scheduler& scheduler, QWidget* parent);

  // Shows `text` for kShownFor from now (again from now when repeated).
  void showText(const QString& text);
  QString text() const;
  // Places it in its parent; the parent calls it when resized.
  void place();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Scheduler& scheduler_;
  QLabel* label_;
  Timer hideTimer_;
};

}  // namespace qm
