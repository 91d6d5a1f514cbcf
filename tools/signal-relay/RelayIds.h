#pragma once

#include "core/DeviceIdentity.h"

#include <QStringView>

namespace qm {

struct ClientMessage;

// The forms of the ids devices send. The relay keys its records by them and
// holds them for as long as a record lives, so an id is checked where it
// enters: a record then holds a few bytes per id, whatever a client sends.
namespace relay_ids {

// Session ids are made by viewers (an uppercase UUID, 36 characters);
// pairing request and invitation ids by the relay (32 hexadecimal digits).
constexpr qsizetype kMaxTokenLength = 64;
constexpr qsizetype kDeviceIdLength = DeviceIdentity::kIDLength;

// 32 lowercase hexadecimal characters, as DeviceIdentity::deviceID makes.
bool isDeviceId(QStringView text);
// 1 to kMaxTokenLength printable ASCII characters, none of them a space.
bool isToken(QStringView text);
// Whether every device, session, request and invitation id in the message
// has its form.
bool idsAreSound(const ClientMessage& message);

}  // namespace relay_ids
}  // namespace qm
