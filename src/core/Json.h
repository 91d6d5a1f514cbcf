#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <span>
#include <utility>
#include <vector>

// Small JSON helpers shared by the wire formats.
//
// Qt's JSON numbers are doubles or 64-bit integers underneath, and Qt's writer
// sorts object keys. The data-channel format wants its keys in the order of
// the message's fields and every integer checked for range, so it writes with
// JsonWriter and reads integers only through json::integer().
namespace qm::json {

// The error of a keyed object (a data-channel message, an input event, a
// signal payload) that holds no kind key or several.
inline constexpr const char* kKindCountError = "Invalid number of keys found, expected one.";

// The one member of a keyed object whose key names a kind (members with other
// keys do not count): the kind's index in `kinds` and its value, which must be
// an object. None otherwise; `error` then receives kKindCountError, or that
// the value is not an object.
std::optional<std::pair<size_t, QJsonObject>> keyedKind(const QJsonObject& object,
                                                        std::span<const QLatin1StringView> kinds,
                                                        QString* error = nullptr);

// The object that `bytes` hold, or none when they are not one JSON object
// (invalid JSON or UTF-8, another top-level value, trailing data). `error`
// receives the reader's description of a failure.
std::optional<QJsonObject> parseObject(QByteArrayView bytes, QString* error = nullptr);

// A JSON number with a whole value inside [min, max], or none: a fraction,
// a value out of range, a non-number and a non-finite value all give none.
// Never converts an out-of-range double to an integer.
std::optional<qint64> integer(const QJsonValue& value, qint64 min, qint64 max);
// The whole 64-bit range.
std::optional<qint64> integer64(const QJsonValue& value);

// A finite JSON number as a double, or none.
std::optional<double> number(const QJsonValue& value);

// A JSON string, or none for any other type (null included).
std::optional<QString> string(const QJsonValue& value);
// A JSON Boolean, or none for any other type.
std::optional<bool> boolean(const QJsonValue& value);
// An array of strings, or none when `value` is not an array or any entry is
// not a string; [] stays empty.
std::optional<QStringList> stringList(const QJsonValue& value);

// Compact JSON, sorted keys (Qt's writer); for formats where key order carries no meaning.
QByteArray compact(const QJsonObject& object);

// A compact UTF-8 JSON writer that keeps members in the order they are added.
// A non-finite double marks the output failed (JSON has no form for it);
// finish() then yields none.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // The key of the next member; only inside an object.
  JsonWriter& key(QLatin1StringView name);

  JsonWriter& value(QStringView text);
  JsonWriter& value(QLatin1StringView text);
  JsonWriter& value(bool flag);
  JsonWriter& value(qint64 number);
  JsonWriter& value(double number);
  // A literal would otherwise silently pick the bool overload.
  JsonWriter& value(const char*) = delete;

  // `key` then `value`, for brevity.
  template <class T>
  JsonWriter& member(QLatin1StringView name, const T& v) {
    key(name);
    return value(v);
  }

  bool failed() const { return failed_; }
  std::optional<QByteArray> finish();

 private:
  void separate();
  void writeString(QStringView text);

  QByteArray out_;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> hasItem_;
  bool afterKey_ = false;
  bool failed_ = false;
};

}  // namespace qm::json
