/*
 * Checks the form of the ids in a client's message. The message's type decides which fields are
 * tested, and whether as device ids or as tokens; one malformed id fails the whole message.
 */
#include "RelayIds.h"

#include "core/ClientMessage.h"
#include "core/Overloaded.h"

#include <QStringList>

#include <algorithm>

namespace qm::relay_ids {

namespace {

// An empty list passes, since all_of holds for no elements.
bool allDeviceIds(const QStringList& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const QString& id) { return isDeviceId(id); });
}

}  // namespace

bool isDeviceId(QStringView text) {
  return DeviceIdentity::isDeviceID(text);
}

bool isToken(QStringView text) {
  // Length comes first, so an overlong text is refused without a scan: 64 characters can pass, 65
  // cannot. The range runs from 0x21 to 0x7e.
  return !text.isEmpty() && text.size() <= kMaxTokenLength &&
         std::all_of(text.begin(), text.end(), [](QChar c) { return c > u' ' && c < u'\x7f'; });
}

bool idsAreSound(const ClientMessage& message) {
  // A lambda for a concrete type is preferred to the generic one at the end. A new message type
  // that carries ids therefore passes unchecked until it gets a line of its own here.
  return std::visit(
      Overloaded{
          [](const ClientMessage::Allow& m) { return allDeviceIds(m.viewers); },
          [](const ClientMessage::Watch& m) { return allDeviceIds(m.hosts); },
          [](const ClientMessage::PairAccept& m) { return isToken(m.request); },
          [](const ClientMessage::PairReject& m) { return isToken(m.request); },
          [](const ClientMessage::Connect& m) { return isDeviceId(m.host) && isToken(m.session); },
          [](const ClientMessage::Accept& m) { return isToken(m.session); },
          [](const ClientMessage::Reject& m) { return isToken(m.session); },
          [](const ClientMessage::Signal& m) { return isToken(m.session); },
          [](const ClientMessage::Bye& m) { return isToken(m.session); },
          [](const ClientMessage::Invite& m) { return isDeviceId(m.host); },
          [](const ClientMessage::InviteCode& m) { return isToken(m.invite); },
          [](const ClientMessage::InviteAsk& m) { return isToken(m.invite) && isDeviceId(m.deviceID); },
          [](const ClientMessage::InviteAnswer& m) { return isToken(m.invite) && isDeviceId(m.deviceID); },
          [](const ClientMessage::InviteEnd& m) { return !m.invite || isToken(*m.invite); },
          // auth carries a key, not an id; a lookup is checked as a code.
          [](const auto&) { return true; },
      },
      message.value);
}

}  // namespace qm::relay_ids
