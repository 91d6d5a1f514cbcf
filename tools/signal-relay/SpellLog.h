#pragma once

#include "core/Clock.h"

#include <QString>

#include <functional>

namespace qm {

// Log lines for an event that comes in floods (connections refused or
// closed by the hundred): the first of a spell is written at once with its
// detail, the others are counted, and once none has come for `quiet` one
// line says how many there were in all.
//
//   connections refused: 16 from 127.0.0.2 have not signed in (the most from one address)
//   connections refused: 1234 in 41 s
class SpellLog {
 public:
  SpellLog(QString what, Duration quiet, const Clock& clock, Scheduler& scheduler,
           std::function<void(const QString&)> log);

  // One more; `detail` is asked for only when it starts a spell.
  void note(const std::function<QString()>& detail);

 private:
  void check();

  QString what_;
  Duration quiet_;
  const Clock& clock_;
  Scheduler& scheduler_;
  std::function<void(const QString&)> log_;
  qint64 count_ = 0;
  Duration first_{};
  Duration last_{};
  Timer timer_;
};

}  // namespace qm
