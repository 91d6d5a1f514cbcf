#pragma once

#include "core/KeyStoreStatus.h"
#include "core/SecretStore.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The paired lists: the devices this machine trusts (host role: viewers that
// may control it) and the machines it may control (viewer role). They are the
// trust root of the program: the public keys in them decide who gets in.
//
// Each list is one JSON array in one key-store item. PairedList never
// overwrites a stored list it could not read: while the store is unavailable
// changes wait in memory, in order, and are applied and written once a later
// read succeeds (those still waiting at the end are logged as not saved).
// Stored bytes that do not decode are first copied aside, under an item of
// their own that nothing overwrites; once the copy is stored, the list starts
// anew from the changes made since.
//
//   PairedList<PairedViewer> paired(store, &vault);   // loads at once
//   paired.upsert(viewer);
//   if (auto v = paired.find(id)) ...
namespace qm {

// A moment as seconds since 2001-01-01T00:00:00Z (fractional), the form in
// which the lists store dates.
struct ReferenceDate {
  static constexpr qint64 kUnixOffsetSeconds = 978307200;  // 2001-01-01 in Unix seconds
  // The dates a list reads: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z. A
  // stored date outside them, which no clock gives, is read as the nearer
  // one, so that its milliseconds fit in 64 bits.
  static constexpr double kEarliestSeconds = -63'113'904'000;
  static constexpr double kLatestSeconds = 252'423'993'599;

  double seconds = 0;

  static ReferenceDate fromUnixMs(qint64 unixMs) {
    return {double(unixMs - kUnixOffsetSeconds * 1000) / 1000.0};
  }
  // Rounded to the millisecond. Only meaningful for finite dates.
  qint64 toUnixMs() const;
  QDateTime toDateTime() const { return QDateTime::fromMSecsSinceEpoch(toUnixMs(), Qt::UTC); }
  auto operator<=>(const ReferenceDate&) const = default;
};

// A device allowed to control this machine (host role).
struct PairedViewer {
  static constexpr char kAccount[] = "paired.v2.viewers";

  QString id;         // its viewer-role device id
  QString publicKey;  // its Ed25519 public key, raw 32 bytes in base64
  QString name;       // as shown ("Unknown device" when it sent none)
  QString platform;   // as it reported it
  ReferenceDate pairedAt;
  std::optional<ReferenceDate> lastConnectedAt;  // absent until an accepted connection

  bool operator==(const PairedViewer&) const = default;

  // Keys "id", "publicKey", "name", "platform", "pairedAt" and, when present,
  // "lastConnectedAt". None for a date that is not finite.
  std::optional<QJsonObject> toJson() const;
  // Other keys are ignored; a missing or null "lastConnectedAt" is absent.
  // None when a required key is missing or any value has the wrong type.
  static std::optional<PairedViewer> fromJson(const QJsonObject& object);
  // Name and platform cut to kDeviceNameLimit UTF-16 units.
  PairedViewer clipped() const;
};

// A machine this device may control (viewer role).
struct PairedHost {
  static constexpr char kAccount[] = "paired.v2.hosts";

  QString id;         // its host-role device id
  QString publicKey;  // raw 32 bytes in base64
  QString name;
  ReferenceDate pairedAt;

  bool operator==(const PairedHost&) const = default;

  std::optional<QJsonObject> toJson() const;
  static std::optional<PairedHost> fromJson(const QJsonObject& object);
  PairedHost clipped() const;
};

// Why a list shows less than was stored.
enum class PairedListFault {
  None,
  SetAside,     // the stored bytes did not decode: they are kept aside and the list starts anew
  Unavailable,  // the store failed for good: changes live in memory only
};

namespace paired_list_detail {
// The stored bytes as an array of objects; none when they are not.
std::optional<QJsonArray> parseArray(const QByteArray& data);
QByteArray serialize(const QJsonArray& array);
void logQueued();
// The item the undecodable bytes of `account` are kept under: named by the
// bytes, so that other bytes never replace them.
QString asideAccount(const QString& account, const QByteArray& data);
void logSetAside(const QString& account, const QString& aside);
void logNotSaved(const QString& account, qsizetype changes, const QString& why);
}  // namespace paired_list_detail

// One role's list in the key store. Main thread only; no locking. Every
// operation first retries the load while the list is not loaded.
template <class T>
class PairedList {
 public:
  using Edit = std::function<void(QList<T>&)>;

  // The list under T's account.
  // `status` (may be null: the store answers at once and for good) tells a
  // store that failed for good, and when a write has reached the store.
  explicit PairedList(SecretStore& store, KeyStoreStatus* status = nullptr)
      : PairedList(store, QString::fromLatin1(T::kAccount), status) {}
  PairedList(SecretStore& store, QString account, KeyStoreStatus* status = nullptr)
      : store_(store), status_(status), account_(std::move(account)) {
    load();
  }
  PairedList(const PairedList&) = delete;
  PairedList& operator=(const PairedList&) = delete;
  // Says what never reached the store: a change that came after a list that
  // could not be read must not go without a word.
  ~PairedList() {
    if (!pending_.empty())
      paired_list_detail::logNotSaved(account_, qsizetype(pending_.size()),
                                      QStringLiteral("the stored list could not be read"));
    else if (waitingForAside_)
      paired_list_detail::logNotSaved(account_, 1, QStringLiteral("its unreadable bytes were not kept aside"));
  }

  // Reads the stored list unless already loaded. A store failure leaves the
  // list unloaded. A missing item is an empty list. Bytes that do not decode
  // are copied aside and the list starts empty; it is written over them only
  // once the copy is stored. On the first successful read, the changes queued
  // meanwhile are applied in order and the result is written once.
  void load() {
    if (loaded_) {
      if (waitingForAside_) save();
      return;
    }
    const SecretRead read = store_.read(account_);
    if (read.isFailure()) {
      if (status_ && status_->state() == KeyStoreState::Failed) fault_ = PairedListFault::Unavailable;
      return;
    }
    QList<T> list;
    if (read.hasBytes()) {
      std::optional<QList<T>> decoded = decode(read.data());
      if (decoded) {
        list = std::move(*decoded);
      } else {
        aside_ = paired_list_detail::asideAccount(account_, read.data());
        paired_list_detail::logSetAside(account_, aside_);
        asideWritten_ = store_.write(read.data(), aside_) == 0;
        fault_ = PairedListFault::SetAside;
      }
    }
    if (fault_ == PairedListFault::Unavailable) fault_ = PairedListFault::None;
    stored_ = std::move(list);
    loaded_ = true;
    if (pending_.empty()) return;
    for (const Edit& edit : pending_) edit(stored_);
    pending_.clear();
    save();
  }

  // Whether the stored list has been read. While it has not, changes live in
  // memory only and are lost if the program ends first.
  bool isLoaded() const { return loaded_; }
  const QString& account() const { return account_; }
  PairedListFault fault() const { return fault_; }
  // Changes that wait in memory, not handed to the store yet.
  bool hasUnwritten() const { return !pending_.empty() || waitingForAside_; }

  // The entries in stored order; while unloaded, nothing has been read yet,
  // so only the queued changes, applied to an empty list (nothing is written).
  QList<T> all() {
    load();
    if (loaded_) return stored_;
    QList<T> view;
    for (const Edit& edit : pending_) edit(view);
    return view;
  }

  // The first entry with this id.
  std::optional<T> find(const QString& id) {
    for (const T& entry : all()) {
      if (entry.id == id) return entry;
    }
    return std::nullopt;
  }

  // Replaces the first entry with the same id where it stands, or appends.
  // Name (and platform) are clipped to kDeviceNameLimit UTF-16 units.
  void upsert(const T& entry) { change(upserting(entry)); }
  // As upsert, for a change nobody asked for that only brings an entry up to
  // date (a time): a key store that would ask the user to unlock for it keeps
  // it without asking (SecretStore::writeQuietly).
  void upsertQuietly(const T& entry) { change(upserting(entry), true); }

  // Removes every entry with this id; writes even when none was there.
  void remove(const QString& id) {
    change([id](QList<T>& list) { list.removeIf([&](const T& entry) { return entry.id == id; }); });
  }

  // The common step of upsert and remove: apply and save when loaded, queue
  // otherwise (the changes queued are saved together, not quietly).
  void change(Edit edit, bool quietly = false) {
    load();
    if (loaded_) {
      edit(stored_);
      save(quietly);
      return;
    }
    pending_.push_back(std::move(edit));
    paired_list_detail::logQueued();
  }

 private:
  static std::optional<QList<T>> decode(const QByteArray& data) {
    const std::optional<QJsonArray> array = paired_list_detail::parseArray(data);
    if (!array) return std::nullopt;
    QList<T> list;
    list.reserve(array->size());
    for (const QJsonValue& value : *array) {
      std::optional<T> entry = T::fromJson(value.toObject());
      if (!entry) return std::nullopt;
      list.append(std::move(*entry));
    }
    return list;
  }

  static Edit upserting(const T& entry) {
    return [entry = entry.clipped()](QList<T>& list) {
      for (T& existing : list) {
        if (existing.id == entry.id) {
          existing = entry;
          return;
        }
      }
      list.append(entry);
    };
  }

  // Writes `stored_`; an entry that cannot be encoded writes nothing. Over
  // bytes that did not decode, only once their copy is stored.
  void save(bool quietly = false) {
    if (!aside_.isEmpty() && !(asideWritten_ && (!status_ || status_->isStored(aside_)))) {
      waitingForAside_ = true;
      return;
    }
    waitingForAside_ = false;
    QJsonArray array;
    for (const T& entry : stored_) {
      std::optional<QJsonObject> object = entry.toJson();
      if (!object) return;
      array.append(*object);
    }
    const QByteArray bytes = paired_list_detail::serialize(array);
    if (quietly)
      store_.writeQuietly(bytes, account_);
    else
      store_.write(bytes, account_);
  }

  SecretStore& store_;
  KeyStoreStatus* const status_;
  const QString account_;
  QList<T> stored_;
  std::vector<Edit> pending_;
  bool loaded_ = false;
  PairedListFault fault_ = PairedListFault::None;
  QString aside_;  // where the bytes that did not decode are kept, if any
  bool asideWritten_ = false;
  bool waitingForAside_ = false;  // a change waits for the copy to be stored
};

}  // namespace qm
