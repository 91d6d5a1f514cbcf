/*
 * Turns the 32 hexadecimal characters of a device id into 16 bytes and back, each byte written
 * high half first.
 */
#include "DeviceKey.h"

#include "RelayIds.h"

namespace qm {

namespace {

// Checks nothing itself and counts on a lowercase digit: 'c' gives 99 - 97 + 10 = 12.
int nibble(QChar c) {
  return c <= u'9' ? c.unicode() - u'0' : c.unicode() - u'a' + 10;
}

}  // namespace

std::optional<DeviceKey> DeviceKey::of(QStringView id) {
  if (!relay_ids::isDeviceId(id)) return std::nullopt;
  DeviceKey key;
  for (size_t i = 0; i < key.bytes.size(); ++i)
    key.bytes[i] = quint8(nibble(id[2 * i]) << 4 | nibble(id[2 * i + 1]));
  return key;
}

QString DeviceKey::toString() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  QString text(qsizetype(2 * bytes.size()), Qt::Uninitialized);
  QChar* out = text.data();
  for (const quint8 byte : bytes) {
    *out++ = QLatin1Char(kDigits[byte >> 4]);
    *out++ = QLatin1Char(kDigits[byte & 0xf]);
  }
  return text;
}

}  // namespace qm
