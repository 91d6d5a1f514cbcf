#pragma once

// Shared by the files of SignalRelay; not part of its interface.

#include "HttpHead.h"
#include "SignalRelay.h"
#include "core/Clock.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <optional>
#include <vector>

class QWebSocket;

namespace qm {

namespace relay_detail {

constexpr quint16 kPolicyViolation = 1008;
constexpr quint16 kGoingAway = 1001;

}  // namespace relay_detail

struct SignalRelay::Peer : QObject {
  QString address;   // what it is counted by per address
  QString endpoint;  // while the upgrade is under way
  QPointer<QTcpSocket> tcp;
  HttpHead head;            // of its request, until it is handed over
  bool handedOver = false;  // to the WebSocket server, which then owns `tcp`
  QWebSocket* socket = nullptr;
  bool stranger = true;  // counted among the connections not signed in
  Timer deadline;        // to sign in
  Timer linger;          // to answer our close
  bool heard = true;     // a sign of life since the last ping round
  int silentRounds = 0;
  QByteArray ping;  // the payload of the last ping, which its answer echoes
  // While more than queuedBytes, answers to its own messages, wait to be
  // written to it, its socket is held (nothing is read from it), and this
  // drops it unless it reads enough first.
  Timer queueDeadline;
  QString nonce;
  bool signedIn = false;
  // Replaced, refused or gone: nothing it sends is acted on, nothing is sent to it.
  bool retired = false;
  bool dropping = false;
  Role role = Role::Viewer;
  QString id, pub, name, platform;
  DeviceKey key;  // its id
  // Viewer: the hosts it watches, in order of their ids, and the online
  // state last reported for each.
  struct Watched {
    DeviceKey host;
    bool shownOnline = false;
    friend bool operator<(const Watched& a, const DeviceKey& b) { return a.host < b; }
  };
  std::vector<Watched> watched;
  // The ids of its watch list or, for a host, its allow list, as counted.
  qsizetype listed = 0;
  // Viewer: its pairing request waiting for the host, and its current invitation.
  QString pendingRequest;
  QString invitation;
  // Host: the pairing requests waiting for its answer, and the invitations
  // to it, so that its leaving costs what it holds alone.
  QSet<QString> requestsWaiting;
  QSet<QString> invitationsTo;
};

}  // namespace qm
