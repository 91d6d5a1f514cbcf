#pragma once

#include <QString>

#include <optional>

namespace qm::desktop {

// Whether the root file system lies on an encrypted (dm-crypt, e.g. LUKS)
// device, which asks for a passphrase before the system can start up. Follows
// the block device under "/" (from `mountInfo`) down through its device-mapper
// layers in the sysfs tree at `sysRoot`, looking for a "CRYPT-" device. Absent
// when the root's device cannot be found (a root on overlay or tmpfs, an
// unreadable mount table).
std::optional<bool> rootOnDmCrypt(const QString& mountInfo = QStringLiteral("/proc/self/mountinfo"),
                                  const QString& sysRoot = QStringLiteral("/sys"));

}  // namespace qm::desktop
