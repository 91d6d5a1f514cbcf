#include "core/Base64.h"

namespace qm::base64 {
namespace {

// The 6-bit value of one alphabet character, or -1.
int sextet(char16_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

char16_t at(QStringView text, qsizetype i) {
  return text[i].unicode();
}
char16_t at(QByteArrayView text, qsizetype i) {
  return static_cast<unsigned char>(text[i]);
}

template <class Text>
std::optional<QByteArray> decodeText(Text text) {
  const qsizetype n = text.size();
  if (n % 4 != 0) return std::nullopt;
  qsizetype padding = 0;
  if (n > 0 && at(text, n - 1) == '=') {
    ++padding;
    if (at(text, n - 2) == '=') ++padding;
  }
  QByteArray out;
  out.reserve(n / 4 * 3);
  for (qsizetype i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    const int used = last ? 4 - int(padding) : 4;
    quint32 group = 0;
    for (int j = 0; j < 4; ++j) {
      int v = 0;
      if (j < used) {
        v = sextet(at(text, i + j));
        if (v < 0) return std::nullopt;  // "=" before the end lands here too
      }
      group = (group << 6) | quint32(v);
    }
    out.append(char(group >> 16));
    if (used >= 3) out.append(char(group >> 8));
    if (used == 4) out.append(char(group));
    // Bits below the last whole byte must be zero, or two texts would decode
    // to the same bytes.
    if (used == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (used == 3 && (group & 0xff) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

QString encode(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> decode(QStringView text) {
  return decodeText(text);
}
std::optional<QByteArray> decode(QByteArrayView text) {
  return decodeText(text);
}

}  // namespace qm::base64
