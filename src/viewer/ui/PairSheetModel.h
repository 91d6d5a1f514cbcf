#pragma once

#include "viewer/ViewerService.h"

#include <QObject>
#include <QString>

#include <optional>

namespace qm {

// The state behind the pairing-code sheet: the typed text, whether an attempt
// started here runs, and the sentence of the last failure. One model per
// presentation of the sheet, so each starts empty.
//
// At most one attempt runs at a time: pair() does nothing while one does,
// whatever called it (Return in the field, the default button, both at
// once). The model going away (the sheet closed) leaves its attempt to the
// service, which stores the host if it accepts later; only the result no
// longer comes here.
class PairSheetModel : public QObject {
  Q_OBJECT
 public:
  explicit PairSheetModel(ViewerService& viewer, QObject* parent = nullptr);

  const QString& code() const { return code_; }
  void setCode(const QString& code);

  bool working() const { return working_; }
  // The failure of the last attempt, until the next one starts.
  const std::optional<QString>& message() const { return message_; }
  // A request waits for someone at the host (or the inviting device) to allow it.
  bool waitingForApproval() const { return viewer_.waitingForApproval(); }
  // The text is a code in some accepted form, and nothing runs.
  bool canPair() const;

  // Starts an attempt with the text as it is now. A text that is not a code
  // still starts one, which fails with the invalid-code sentence.
  void pair();

 Q_SIGNALS:
  // Any of the values above changed.
  void changed();
  // The host accepted and is stored: the sheet's work is done.
  void paired(const qm::PairedHost& host);

 private:
  void finished(const ViewerService::PairResult& result);

  ViewerService& viewer_;
  QString code_;
  bool working_ = false;
  std::optional<QString> message_;
};

}  // namespace qm
