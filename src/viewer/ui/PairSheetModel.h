#pragma once

#include "viewer/ViewerService.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace qm {

// The state behind the pairing-code sheet: the typed text, whether an attempt
// started here runs, and the sentence of the last failure. One model per
// presentation of the sheet, so each starts empty.
//
// At most one attempt runs at a time: pair() does nothing while one does,
// whatever called it (Return in the field, the default button, both at
// once). cancel() ends the running attempt in the service, so a host that
// accepts after the user backed out is not stored.
class PairSheetModel : public QObject {
  Q_OBJECT
 public:
  explicit PairSheetModel(ViewerService& viewer, QObject* parent = nullptr);
  // Gone without a result: the attempt is given up like cancel().
  ~PairSheetModel() override;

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
  // Ends the running attempt, if any; its result is no longer reported.
  void cancel();

 Q_SIGNALS:
  // Any of the values above changed.
  void changed();
  // The host accepted and is stored: the sheet's work is done.
  void paired(const qm::PairedHost& host);

 private:
  void finished(const ViewerService::PairResult& result);
  // Ends the running attempt without telling anyone; false when none ran.
  bool giveUp();

  ViewerService& viewer_;
  QString code_;
  bool working_ = false;
  std::optional<QString> message_;
  QUuid attempt_;
  // Tells the result of the running attempt from one given up.
  quint64 token_ = 0;
};

}  // namespace qm
