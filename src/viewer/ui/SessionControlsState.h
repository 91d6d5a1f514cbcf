#pragma once

#include "core/LinkStats.h"

#include <QObject>

namespace qm {

// What the floating control and the session panel show, written by the
// session window: the newest link sample, whether the panel is open, and
// whether the high-resolution desktop is wanted. Main thread only.
class SessionControlsState : public QObject {
  Q_OBJECT
 public:
  explicit SessionControlsState(bool retina, QObject* parent = nullptr) : QObject(parent), retina_(retina) {}

  const LinkStats& stats() const { return stats_; }
  void setStats(const LinkStats& stats) { set(stats_, stats, &SessionControlsState::statsChanged); }
  bool open() const { return open_; }
  void setOpen(bool open) { set(open_, open, &SessionControlsState::openChanged); }
  bool retina() const { return retina_; }
  void setRetina(bool retina) { set(retina_, retina, &SessionControlsState::retinaChanged); }

 Q_SIGNALS:
  void statsChanged();
  void openChanged();
  void retinaChanged();

 private:
  template <class T>
  void set(T& field, const T& value, void (SessionControlsState::*signal)()) {
    if (field == value) return;
    field = value;
    Q_EMIT(this->*signal)();
  }

  LinkStats stats_;
  bool open_ = false;
  bool retina_;
};

}  // namespace qm
