#pragma once

#include <QJsonObject>
#include <QString>
#include <QTest>

#include <deque>
#include <optional>

namespace qm::test {

// The first message of this type, taken out of the inbox; messages of other
// types stay. Waits up to `ms` for it, or until the connection is closed.
inline std::optional<QJsonObject> takeFromInbox(std::deque<QJsonObject>& inbox, const bool& closed,
                                                const QString& type, int ms) {
  std::optional<QJsonObject> found;
  (void)QTest::qWaitFor(
      [&] {
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
          if (it->value("t").toString() == type) {
            found = *it;
            inbox.erase(it);
            return true;
          }
        }
        return closed;
      },
      ms);
  return found;
}

}  // namespace qm::test
