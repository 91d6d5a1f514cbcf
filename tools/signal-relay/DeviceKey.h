#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringView>

#include <array>
#include <compare>
#include <optional>

namespace qm {

// A device id as the 16 bytes its 32 hexadecimal characters write. The relay
// holds ids by the thousand (watch lists, allow lists, the records of hosts
// offline), each for as long as its list lives: this way one costs 16 bytes
// and no allocation of its own.
struct DeviceKey {
  std::array<quint8, 16> bytes{};

  // None unless `id` has the form of a device id (relay_ids::isDeviceId).
  static std::optional<DeviceKey> of(QStringView id);
  QString toString() const;

  friend auto operator<=>(const DeviceKey&, const DeviceKey&) = default;
  friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};

inline size_t qHash(const DeviceKey& key, size_t seed = 0) noexcept {
  return qHashBits(key.bytes.data(), key.bytes.size(), seed);
}

}  // namespace qm
