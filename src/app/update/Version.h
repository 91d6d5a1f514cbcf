#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <compare>
#include <optional>

namespace qm::app {

// A release number: one to four decimal parts joined by dots ("0.2", "1.10.3").
// Parts compare as numbers and a missing part counts as 0, so "1.2" and
// "1.2.0" are the same release.
class Version {
 public:
  // None for anything else: signs, spaces, letters, empty parts, a part of
  // more than nine digits.
  static std::optional<Version> parse(QStringView text);

  const QString& text() const { return text_; }

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  QString text_;
  QList<int> parts_;
};

// The version of the running program, fixed when it was built.
QString appVersion();

}  // namespace qm::app
