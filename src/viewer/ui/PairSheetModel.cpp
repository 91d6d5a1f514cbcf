/*
 * Keeps the sheet's text, running flag and failure sentence, and emits changed() after an update;
 * the service's answer comes back through finished(), which ends the attempt.
 */
#include "viewer/ui/PairSheetModel.h"

#include <QPointer>

namespace qm {

PairSheetModel::PairSheetModel(ViewerService& viewer, QObject* parent) : QObject(parent), viewer_(viewer) {
  connect(&viewer_, &ViewerService::waitingForApprovalChanged, this, &PairSheetModel::changed);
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
  // Set and announced before the service is called, so a callback that arrives at once still finds
  // the attempt running and can end it.
  working_ = true;
  message_.reset();
  emit changed();
  viewer_.pair(code_, std::nullopt,
               [self = QPointer<PairSheetModel>(this)](const ViewerService::PairResult& r) {
                 if (self) self->finished(r);
               });
}

void PairSheetModel::finished(const ViewerService::PairResult& result) {
  working_ = false;
  if (const auto* host = std::get_if<PairedHost>(&result)) {
    emit changed();
    emit paired(*host);
    return;
  }
  message_ = ViewerService::message(std::get<ViewerService::PairingError>(result));
  emit changed();
}

}  // namespace qm
