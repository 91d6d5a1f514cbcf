/*
 * Two halves share this code: strict readers that turn Qt JSON values into optionals, and a writer
 * that builds its text by appending to one buffer. The readers test the JSON type before
 * converting, because Qt's own conversions would quietly hand back a default on a mismatch. In the
 * writer, keys, values and opening brackets all pass through separate(), which decides on commas
 * from a stack with one flag per open container. Strings go through writeString(), and finish()
 * hands the buffer over once every container is closed.
 */
#include "core/Json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <charconv>
#include <cmath>
#include <limits>

namespace qm::json {

std::optional<QJsonObject> parseObject(QByteArrayView bytes, QString* error) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes.toByteArray(), &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    if (error) *error = parseError.errorString();
    return std::nullopt;
  }
  if (!doc.isObject()) {
    if (error) *error = QStringLiteral("expected a JSON object");
    return std::nullopt;
  }
  return doc.object();
}

std::optional<std::pair<size_t, QJsonObject>> keyedKind(const QJsonObject& object,
                                                        std::span<const QLatin1StringView> kinds,
                                                        QString* error) {
  // Ends up as the last match, which is the sole match once count is known to be 1. With kinds
  // {"a", "b"}, the object {"b": {}, "x": 1} gives index 1; {"a": {}, "b": {}} counts 2 and is
  // refused.
  std::optional<size_t> found;
  int count = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (object.contains(kinds[i])) {
      found = i;
      ++count;
    }
  }
  if (count != 1) {
    if (error) *error = QString::fromLatin1(kKindCountError);
    return std::nullopt;
  }
  const QJsonValue value = object.value(kinds[*found]);
  if (!value.isObject()) {
    if (error) *error = QStringLiteral("the value of \"%1\" is not an object").arg(kinds[*found]);
    return std::nullopt;
  }
  return std::pair{*found, value.toObject()};
}

std::optional<qint64> integer(const QJsonValue& value, qint64 min, qint64 max) {
  if (!value.isDouble()) return std::nullopt;
  // Qt keeps numbers written without fraction or exponent, and whole values
  // that fit, as exact 64-bit integers; everything else is a double.
  const QVariant v = value.toVariant();
  qint64 whole = 0;
  // Exact integers skip the double path, which would round beyond 2^53: 9007199254740993 would
  // come back as 9007199254740992.
  if (v.typeId() == QMetaType::LongLong) {
    whole = v.toLongLong();
  } else {
    const double d = value.toDouble();
    // The bounds are powers of two, exact as doubles; the range test comes
    // before the cast, which would be undefined behaviour outside it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
    whole = static_cast<qint64>(d);
  }
  if (whole < min || whole > max) return std::nullopt;
  return whole;
}

std::optional<qint64> integer64(const QJsonValue& value) {
  return integer(value, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
}

std::optional<double> number(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  // Integers are accepted too, but those beyond 2^53 may be rounded here.
  const double d = value.toDouble();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<QString> string(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  return value.toString();
}

std::optional<bool> boolean(const QJsonValue& value) {
  if (!value.isBool()) return std::nullopt;
  return value.toBool();
}

std::optional<QStringList> stringList(const QJsonValue& value) {
  if (!value.isArray()) return std::nullopt;
  QStringList list;
  for (const QJsonValue& entry : value.toArray()) {
    // One wrong entry rejects the whole list, so a caller can't mistake a partial list for a
    // complete one.
    if (!entry.isString()) return std::nullopt;
    list.push_back(entry.toString());
  }
  return list;
}

QByteArray compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// JsonWriter

void JsonWriter::separate() {
  // A value right after its key takes no comma, since key() has already separated the member. For
  // {"a":1,"b":2}, key a flips the object's flag to true, 1 clears afterKey_, and key b finds the
  // flag set and writes the comma.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItem_.empty()) {
    if (hasItem_.back()) out_ += ',';
    hasItem_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  // Pushed after separate(), which must still see the parent's flag; the new container starts
  // without items.
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // Needs a matching begin call: popping an empty vector is undefined behaviour.
  hasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  hasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(QLatin1StringView name) {
  separate();
  writeString(QString(name));
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(QStringView text) {
  separate();
  writeString(text);
  return *this;
}

JsonWriter& JsonWriter::value(QLatin1StringView text) {
  // The temporary QString lives until the call returns, so the view into it stays valid.
  return value(QStringView(QString(text)));
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(qint64 number) {
  separate();
  out_ += QByteArray::number(number);
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separate();
  if (!std::isfinite(number)) {
    // Stays set for the writer's life; the null merely keeps the text well formed.
    failed_ = true;
    out_ += "null";
    return *this;
  }
  // Shortest text that reads back as the same double: 0.5, 1920, 1e+20.
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, number);
  // to_chars writes no terminating zero, so the length comes from result.ptr. The longest
  // shortest-form double takes 24 characters, within the buffer.
  out_.append(buf, result.ptr - buf);
  return *this;
}

void JsonWriter::writeString(QStringView text) {
  static const char hex[] = "0123456789abcdef";
  // True for a code unit that can be copied unescaped. Both halves of a surrogate pair pass by
  // checking each other, so a run never splits a pair and toUtf8() sees it whole.
  const auto plain = [&text](qsizetype i) {
    const char16_t u = text[i].unicode();
    if (u < 0x20 || u == '"' || u == '\\') return false;
    if (QChar::isHighSurrogate(u)) return i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode());
    if (QChar::isLowSurrogate(u)) return i > 0 && QChar::isHighSurrogate(text[i - 1].unicode());
    return true;
  };
  out_ += '"';
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    qsizetype run = i;
    while (run < n && plain(run)) ++run;
    if (run > i) {
      out_ += text.sliced(i, run - i).toUtf8();
      i = run;
      continue;
    }
    const char16_t u = text[i].unicode();
    switch (u) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        // Other control characters, and lone surrogates, which have no UTF-8
        // form: the escape keeps the text exactly as it was.
        out_ += "\\u";
        out_ += hex[(u >> 12) & 0xF];
        out_ += hex[(u >> 8) & 0xF];
        out_ += hex[(u >> 4) & 0xF];
        out_ += hex[u & 0xF];
    }
    ++i;
  }
  out_ += '"';
}

std::optional<QByteArray> JsonWriter::finish() {
  // An entry left on the stack means a container was not closed, so the text would be incomplete
  // JSON.
  if (failed_ || !hasItem_.empty()) return std::nullopt;
  // Moves the buffer out, so this is the last call on a writer.
  return std::move(out_);
}

}  // namespace qm::json
