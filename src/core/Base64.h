#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

// Standard base64 (RFC 4648 alphabet "A-Za-z0-9+/", "=" padding, no line
// breaks), the form of every key, signature, proof and box on the wire.
namespace qm::base64 {

QString encode(const QByteArray& bytes);

// Strict decoding: the text must be exactly what encode() makes of some bytes.
// Gives none for any character outside the alphabet (spaces and line breaks
// included), a length that is not a multiple of 4, missing padding, "=" other
// than at the end, or unused bits of the last character that are not zero.
// So every byte string has exactly one accepted text. The empty text decodes
// to no bytes. (QByteArray::fromBase64 skips what it does not know; never use
// it on input from outside.)
std::optional<QByteArray> decode(QStringView text);
std::optional<QByteArray> decode(QByteArrayView text);

}  // namespace qm::base64
