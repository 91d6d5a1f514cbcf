#pragma once

// The line protocol of the end-to-end agents: one JSON object per line in
// both directions. Commands come on stdin ({"cmd":"..."}), reports go to
// stdout ({"event":"...", "t":<monotonic microseconds>}). The monotonic clock
// is the system's, so times of two agents on one machine compare directly.

#include <QJsonObject>
#include <QObject>

#include <functional>

namespace qm::e2e {

// Microseconds on the system's monotonic clock.
qint64 monotonicUs();

// Writes one report line; any thread.
void emitEvent(const QString& event, QJsonObject fields = {});

// Calls `handle` on the main thread with each command line read from stdin;
// calls `closed` once when stdin ends.
void readCommands(QObject* parent, std::function<void(const QJsonObject&)> handle,
                  std::function<void()> closed);

}  // namespace qm::e2e
