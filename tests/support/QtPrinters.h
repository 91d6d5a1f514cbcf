#pragma once

#include <QByteArray>
#include <QString>

#include <ostream>

// Readable GoogleTest output for Qt's texts (found by argument-dependent
// lookup, so they live in Qt's namespace).
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
  *os << '"' << bytes.toStdString() << '"';
}
QT_END_NAMESPACE
