/*
 * Converts paired entries to and from JSON and supplies the parts of PairedList that do not depend
 * on its entry type: parsing and writing the array, naming the aside item and logging. Reading is
 * strict: when one entry's fromJson() gives none, the whole list fails to decode, and load() sets
 * its bytes aside instead of silently losing that entry. In the other direction, one entry that
 * toJson() refuses keeps save() from writing the list at all.
 */
#include "core/PairedList.h"

#include "core/Json.h"
#include "core/Log.h"
#include "core/TextClip.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// A required text member.
std::optional<QString> text(const QJsonObject& object, QLatin1StringView key) {
  return json::string(object.value(key));
}

// A stored date, within the dates a list reads.
ReferenceDate storedDate(const QJsonValue& value) {
  // Clamping keeps toUnixMs() in range: a stored 1e300 becomes kLatestSeconds, about 2.5e14 once
  // in milliseconds, which a 64-bit integer holds easily.
  return {std::clamp(value.toDouble(), ReferenceDate::kEarliestSeconds, ReferenceDate::kLatestSeconds)};
}

// A required date member: a JSON number.
std::optional<ReferenceDate> date(const QJsonObject& object, QLatin1StringView key) {
  const QJsonValue value = object.value(key);
  if (!value.isDouble()) return std::nullopt;
  return storedDate(value);
}

bool isFinite(const ReferenceDate& date) {
  return std::isfinite(date.seconds);
}

}  // namespace

qint64 ReferenceDate::toUnixMs() const {
  // The fraction is scaled before rounding, and the offset is added as an integer so it costs no
  // precision: 0.5 gives 500 + 978307200000 = 978307200500.
  return std::llround(seconds * 1000.0) + kUnixOffsetSeconds * 1000;
}

std::optional<QJsonObject> PairedViewer::toJson() const {
  // JSON has no NaN or infinity. Such a date would be stored as null, and a null "pairedAt" would
  // make the whole list undecodable at the next load.
  if (!isFinite(pairedAt) || (lastConnectedAt && !isFinite(*lastConnectedAt))) return std::nullopt;
  QJsonObject object{{"id", id},
                     {"publicKey", publicKey},
                     {"name", name},
                     {"platform", platform},
                     {"pairedAt", pairedAt.seconds}};
  if (lastConnectedAt) object.insert(QLatin1StringView("lastConnectedAt"), lastConnectedAt->seconds);
  return object;
}

std::optional<PairedViewer> PairedViewer::fromJson(const QJsonObject& object) {
  auto id = text(object, QLatin1StringView("id"));
  auto publicKey = text(object, QLatin1StringView("publicKey"));
  auto name = text(object, QLatin1StringView("name"));
  auto platform = text(object, QLatin1StringView("platform"));
  auto pairedAt = date(object, QLatin1StringView("pairedAt"));
  if (!id || !publicKey || !name || !platform || !pairedAt) return std::nullopt;
  std::optional<ReferenceDate> lastConnectedAt;
  const QJsonValue last = object.value(QLatin1StringView("lastConnectedAt"));
  if (last.isDouble()) {
    lastConnectedAt = storedDate(last);
  } else if (!last.isUndefined() && !last.isNull()) {
    return std::nullopt;
  }
  // The values are matched to members by position, and the first four share a type, so a swapped
  // pair would still compile.
  return PairedViewer{*id, *publicKey, *name, *platform, *pairedAt, lastConnectedAt};
}

// PairedList clips an entry before its edit captures it, so queued changes are clipped too. The id
// and key stay whole, since upsert matches entries by id.
PairedViewer PairedViewer::clipped() const {
  PairedViewer copy = *this;
  copy.name = clipToUTF16(name, kDeviceNameLimit);
  copy.platform = clipToUTF16(platform, kDeviceNameLimit);
  return copy;
}

std::optional<QJsonObject> PairedHost::toJson() const {
  if (!isFinite(pairedAt)) return std::nullopt;
  return QJsonObject{{"id", id}, {"publicKey", publicKey}, {"name", name}, {"pairedAt", pairedAt.seconds}};
}

std::optional<PairedHost> PairedHost::fromJson(const QJsonObject& object) {
  auto id = text(object, QLatin1StringView("id"));
  auto publicKey = text(object, QLatin1StringView("publicKey"));
  auto name = text(object, QLatin1StringView("name"));
  auto pairedAt = date(object, QLatin1StringView("pairedAt"));
  if (!id || !publicKey || !name || !pairedAt) return std::nullopt;
  return PairedHost{*id, *publicKey, *name, *pairedAt};
}

PairedHost PairedHost::clipped() const {
  PairedHost copy = *this;
  copy.name = clipToUTF16(name, kDeviceNameLimit);
  return copy;
}

namespace paired_list_detail {

std::optional<QJsonArray> parseArray(const QByteArray& data) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  const QJsonArray array = document.array();
  for (const QJsonValue& value : array) {
    // One element that is not an object refuses everything, so [{}, 3] gives none; an empty array
    // passes and becomes an empty list.
    if (!value.isObject()) return std::nullopt;
  }
  return array;
}

QByteArray serialize(const QJsonArray& array) {
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

void logQueued() {
  log::rtc(QStringLiteral("paired list unreadable, keeping a change in memory"));
}

QString asideAccount(const QString& account, const QByteArray& data) {
  // Sixteen hex digits carry 64 bits of the digest. The same bytes give the same name on each run,
  // so finding them again writes the same copy to the same item instead of adding another.
  const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(16);
  return account + QStringLiteral(".unreadable.") + QString::fromLatin1(digest);
}

void logSetAside(const QString& account, const QString& aside) {
  log::rtc(QStringLiteral("paired list %1 could not be decoded; its bytes are kept as %2 and the list starts "
                          "anew")
               .arg(account, aside));
}

void logNotSaved(const QString& account, qsizetype changes, const QString& why) {
  // Each arg() call fills the lowest-numbered marker left, so the calls must follow the order of
  // the numbers.
  log::rtc(QStringLiteral("paired list %1: %2 %3 not saved: %4")
               .arg(account)
               .arg(changes)
               .arg(changes == 1 ? QStringLiteral("change was") : QStringLiteral("changes were"))
               .arg(why));
}

}  // namespace paired_list_detail

}  // namespace qm
