#pragma once

#include "host/PowerPort.h"

#include <QString>
#include <QStringList>

#include <map>

namespace qm::test {

// Power management that records what is asked of it and can refuse.
class FakePowerPort final : public PowerPort {
 public:
  std::optional<quint32> createAssertion(const QString& type, const QString& reason) override {
    ++creates;
    if (refuseNext > 0) {
      --refuseNext;
      return std::nullopt;
    }
    const quint32 id = nextId++;
    held[id] = {type, reason};
    return id;
  }
  void releaseAssertion(quint32 id) override {
    ++releases;
    held.erase(id);
  }
  void declareUserActivity(const QString& name) override { activity.push_back(name); }

  // Number of held assertions of a type.
  int holding(const QString& type) const {
    int n = 0;
    for (auto& [id, h] : held) n += h.first == type;
    return n;
  }

  std::map<quint32, std::pair<QString, QString>> held;  // id -> (type, reason)
  QStringList activity;
  int creates = 0;
  int releases = 0;
  int refuseNext = 0;
  quint32 nextId = 1;
};

}  // namespace qm::test
