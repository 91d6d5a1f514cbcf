#include "viewer/ui/PairSheetModel.h"

#include <QPointer>

namespace qm {

PairSheetModel::PairSheetModel(ViewerService& viewer, QObject* parent) : QObject(parent), viewer_(viewer) {
  connect(&viewer_, &ViewerService::waitingForApprovalChanged, this, &PairSheetModel::changed);
}

PairSheetModel::~PairSheetModel() {
  // Quietly: whoever listens may be going away with this model.
  disconnect(&viewer_, nullptr, this, nullptr);
  giveUp();
}

void PairSheetModel::setCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  emit changed();
}

bool PairSheetModel::canPair() const {
  return !working_ && PairingCode::fromTyped(code_).has_value();
}

void PairSheetModel::pair() {
  if (working_) return;
  working_ = true;
  message_.reset();
  emit changed();
  const quint64 token = ++token_;
  const QUuid attempt =
      viewer_.pair(code_, std::nullopt,
                   [self = QPointer<PairSheetModel>(this), token](const ViewerService::PairResult& result) {
                     if (self && self->token_ == token) self->finished(result);
                   });
  // A failure found at once has already been reported (and has no id).
  if (working_ && token_ == token) attempt_ = attempt;
}

void PairSheetModel::cancel() {
  if (giveUp()) emit changed();
}

bool PairSheetModel::giveUp() {
  if (!working_) return false;
  ++token_;
  working_ = false;
  viewer_.cancelPairing(std::exchange(attempt_, QUuid()));
  return true;
}

void PairSheetModel::finished(const ViewerService::PairResult& result) {
  working_ = false;
  attempt_ = QUuid();
  if (const auto* host = std::get_if<PairedHost>(&result)) {
    emit changed();
    emit paired(*host);
    return;
  }
  message_ = ViewerService::message(std::get<ViewerService::PairingError>(result));
  emit changed();
}

}  // namespace qm
