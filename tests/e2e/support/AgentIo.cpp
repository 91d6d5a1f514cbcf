/*
 * Carries the line protocol over the process's own stdin and stdout. Input is gathered on the
 * event loop until a newline completes a command, which goes to the handler as a JSON object; a
 * line that is no object is answered with an error report. Reports may come from several threads,
 * and a mutex keeps their lines whole.
 */
#include "AgentIo.h"

#include <QJsonDocument>
#include <QSocketNotifier>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace qm::e2e {

qint64 monotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void emitEvent(const QString& event, QJsonObject fields) {
  static std::mutex mutex;
  fields.insert(QStringLiteral("event"), event);
  // Taken before the lock, so waiting for another thread's line does not shift it.
  fields.insert(QStringLiteral("t"), double(monotonicUs()));
  const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
  std::lock_guard lock(mutex);
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

void readCommands(QObject* parent, std::function<void(const QJsonObject&)> handle,
                  std::function<void()> closed) {
  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, parent);
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [=] {
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      // At end of input stdin stays readable, so without this the notifier would keep firing and
      // closed() would run again.
      notifier->setEnabled(false);
      closed();
      return;
    }
    buffer->append(chunk, qsizetype(n));
    for (qsizetype nl; (nl = buffer->indexOf('\n')) >= 0;) {
      const QByteArray line = buffer->left(nl).trimmed();
      buffer->remove(0, nl + 1);
      if (line.isEmpty()) continue;
      QJsonParseError error;
      const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
      if (!doc.isObject()) {
        emitEvent(QStringLiteral("error"), {{"text", "not a JSON object: " + error.errorString()}});
        continue;
      }
      handle(doc.object());
    }
  });
}

}  // namespace qm::e2e
