/*
 * Carries termination signals from a handler to the event loop through a pipe. The handler writes
 * one byte per signal, the notifier wakes drain, and drain emits received for each byte.
 */
#include "app/TerminationSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace qm::app {

namespace {

int pipeFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal) {
  // write may change errno under the code that was interrupted.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a request: dropping this one loses nothing.
  [[maybe_unused]] const ssize_t n = write(pipeFds[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  // Non-blocking at both ends: the handler cannot stall on a full pipe, and drain stops at an
  // empty one.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  installed_ = true;
  // sigaction stands first in the condition, so one failure does not skip the remaining signals.
  for (int s : kSignals) installed_ = sigaction(s, &action, nullptr) == 0 && installed_;
}

TerminationSignals::~TerminationSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Default handling returns before the pipe closes, so onSignal no longer writes to a closed
  // descriptor.
  for (int s : kSignals) sigaction(s, &action, nullptr);
  if (pipeFds[0] >= 0) {
    delete notifier_;
    close(pipeFds[0]);
    close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
  }
}

void TerminationSignals::drain() {
  unsigned char bytes[16];
  for (;;) {
    const ssize_t n = read(pipeFds[0], bytes, sizeof bytes);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
  }
}

}  // namespace qm::app
