/*
 * Keeps a copy of the permissions and the login item, so the window reads cached values instead of
 * asking the system each time. refresh() renews the copy, and changed() tells listeners to read it
 * again.
 */
#include "host/ui/SetupModel.h"

namespace qm {

SetupModel::SetupModel(Deps deps, QObject* parent)
    : QObject(parent),
      deps_(deps),
      clock_(deps_.clock ? *deps_.clock : Clock::system()),
      scheduler_(deps_.scheduler ? *deps_.scheduler : Scheduler::system()),
      screen_(deps_.permissions.screen()),
      input_(deps_.permissions.input()),
      openAtLogin_(deps_.readiness.openAtLogin()) {}

void SetupModel::setOpenAtLogin(bool on) {
  // Listeners see the wished value at once. If the system does not take it, the next refresh()
  // puts the real one back.
  openAtLogin_ = on;
  emit changed();
  if (on != deps_.readiness.openAtLogin()) deps_.readiness.setOpenAtLogin(on);
}

void SetupModel::screenAsked(bool opened) {
  // Each press starts the wait for the hint again.
  screenAskedAt_ = clock_.monotonic();
  screenOpenedNothing_ = !opened;
  emit changed();
}

void SetupModel::inputAsked(bool opened) {
  inputAsked_ = true;
  inputOpenedNothing_ = !opened;
  emit changed();
}

bool SetupModel::needsRestartHint() const {
  // Strictly more than the delay: asked at 10 s, this is false at 16 s and true just after.
  return !screen_ && screenAskedAt_ && clock_.monotonic() - *screenAskedAt_ > kRestartHintDelay;
}

void SetupModel::start() {
  refresh();
  timer_ = scheduler_.every(kRefreshInterval, kRefreshInterval, [this] { refresh(); });
}

void SetupModel::stop() {
  timer_.reset();
}

void SetupModel::refresh() {
  screen_ = deps_.permissions.screen();
  input_ = deps_.permissions.input();
  // The system's state, not a new registration: the switch follows it.
  openAtLogin_ = deps_.readiness.openAtLogin();
  emit changed();
}

}  // namespace qm
