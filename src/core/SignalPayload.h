#pragma once

#include "core/Overloaded.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <type_traits>
#include <variant>

namespace qm {

// What one "signal" message carries between the two devices of a session:
// the offer, the answer, one ICE candidate or the end of the session. JSON
// form: an object with exactly one key, the case name, whose value is an
// object of the case's values:
//
//   {"offer":{"sdp":"v=0..."}}
//   {"candidate":{"sdp":"candidate:1 1 udp ...","mLineIndex":0,"mid":"0"}}
//   {"bye":{}}
struct SignalPayload {
  struct Offer {
    QString sdp;  // a whole session description
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Answer {
    QString sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Candidate {
    QString sdp;  // one candidate attribute line as the stack writes it
    qint32 mLineIndex = 0;
    std::optional<QString> mid{};
    friend bool operator==(const Candidate&, const Candidate&) = default;
  };
  struct Bye {
    friend bool operator==(const Bye&, const Bye&) = default;
  };

  using Value = std::variant<Offer, Answer, Candidate, Bye>;
  Value value;

  SignalPayload() = default;
  template <AlternativeOf<Value> T>
  SignalPayload(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  // "offer", "answer", "candidate" or "bye".
  QLatin1StringView caseName() const;

  // The JSON form; "mid" is left out when absent. Cannot fail.
  QJsonObject toJson() const;

  // The payload in `value`, or none when it is malformed: not an object, not
  // exactly one case key (the error then reads "Invalid number of keys found,
  // expected one."), a case value that is not an object, a required key
  // missing or null, or a value of the wrong type ("mLineIndex" must be a
  // whole number in the signed 32-bit range). "mid" missing or null is absent.
  static std::optional<SignalPayload> fromJson(const QJsonValue& value, QString* error = nullptr);

  friend bool operator==(const SignalPayload&, const SignalPayload&) = default;
};

}  // namespace qm
