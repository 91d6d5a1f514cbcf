#pragma once

#include "app/ApprovalQueue.h"

#include <QString>

#include <optional>
#include <vector>

namespace qm::test {

// The pairing question, answered by the test.
class FakePresenter final : public app::ApprovalPresenter {
 public:
  void show(const QString& name, Answer answered) override {
    shown.push_back(name);
    answer_ = std::move(answered);
  }
  bool isFrontmost() const override { return frontmost; }
  void dismiss() override {
    ++dismissals;
    answer(std::nullopt);
  }
  // The user (or a dismissal) closes the question that is up.
  void answer(std::optional<bool> allow) {
    auto a = std::move(answer_);
    answer_ = nullptr;
    if (a) a(allow);
  }
  bool up() const { return bool(answer_); }

  std::vector<QString> shown;
  bool frontmost = true;
  int dismissals = 0;

 private:
  Answer answer_;
};

}  // namespace qm::test
