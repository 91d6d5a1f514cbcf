#pragma once

#include "core/Clock.h"
#include "core/IceServerConfig.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>

class QWebSocket;
class QWebSocketServer;
class QJsonObject;

namespace qm {

struct ClientMessage;
struct ServerMessage;

// The signaling service: a WebSocket server at "/v1/ws" that signs devices in
// and passes messages between them. It serves a loopback address in plain
// WebSocket (tests, one-machine runs), and a network only over TLS.
//
// Sign-in: "hello" with a fresh nonce; "auth" is checked (32-byte key,
// Ed25519 over the auth statement with that nonce and the role) and answered
// with "ready" and the key's device id. Until then everything else is
// refused with "error" "not-signed-in". A bad "auth" gets "error"
// "auth-failed" and the connection is closed (1008).
//
// It is not an open relay. A device reaches another only through something
// the relay itself routed: a pairing request (by lookup), a session (made by
// "connect") or an invitation (made by "invite"). "connect", "invite" and
// presence reach a host only from viewers on that host's latest "allow" list;
// to anyone else the host looks offline. A relayed request carries the
// sender's "from", "pub", "name" and "platform" as taken from its sign-in.
//
// One connection per role and device id: when a second one signs in with the
// same id, the newer replaces the older, which is closed with code 4000 (its
// client then waits at least a minute before trying again, so two copies of
// one identity cannot keep knocking each other off). Sessions and the host's
// allow list and pairing lookup belong to the device and carry over to the
// newer connection; pending pairing requests and invitations belong to the
// connection and end with it.
//
// Malformed input (bad JSON, unknown "t", missing keys, wrong types, binary
// garbage) is dropped without an answer and affects no other connection.
// Messages over 262,144 bytes end the sender's connection (1009).
class SignalRelay : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Sent in "accepted" and "session-ice"; empty by default.
    QList<IceServerConfig> iceServers;
    // Pairing requests accepted for one lookup within kPairWindow; more get
    // "error" "rate-limited" about "pair".
    int pairRequestsPerWindow = 10;
    // For the rate limit and "lastSeen"; Clock::system() when null.
    const Clock* clock = nullptr;
    // The certificate and key to serve TLS ("wss") with; none: plain "ws".
    std::optional<QSslConfiguration> tls;
  };
  static constexpr Duration kPairWindow = 60s;
  static constexpr int kMaxSessionsPerViewer = 8;
  static constexpr quint16 kReplacedCloseCode = 4000;

  explicit SignalRelay(Options options, QObject* parent = nullptr);
  explicit SignalRelay(QObject* parent = nullptr) : SignalRelay(Options{}, parent) {}
  ~SignalRelay() override;

  // Listens (port 0 picks a free port) on a loopback address, or with TLS on
  // any. False, with the reason in `error`, for another address without TLS
  // or when the port is taken.
  bool listen(const QHostAddress& address, quint16 port, QString* error = nullptr);
  // ws://HOST:PORT/v1/ws once listening, wss:// with TLS.
  QUrl url() const;
  quint16 port() const;
  // Stops listening and closes every connection with 1001 (going away).
  void close();
  // Open connections, signed in or not.
  int connectionCount() const;
  // Devices signed in now, hosts and viewers.
  int signedInCount() const;
  // Whether a host holds this pairing lookup; lets tests wait until a
  // "pair-close" has arrived, which the relay does not answer.
  bool knowsLookup(const QString& lookup) const;

 private:
  enum class Role { Host, Viewer };
  struct Peer;
  struct PairRequest {
    Peer* viewer;
    Peer* host;
  };
  struct Invitation {
    Peer* inviter;
    Peer* host;
  };
  struct Session {
    QString viewerId;
    QString hostId;
    bool accepted = false;
  };
  // What outlives one connection of a host.
  struct HostRecord {
    QSet<QString> allowed;
    std::optional<qint64> lastSeenMs;
  };

  void accept();
  void receive(Peer* peer, const QByteArray& bytes);
  void signIn(Peer* peer, const ClientMessage& message);
  void route(Peer* peer, const ClientMessage& message);
  void routeHost(Peer* host, const ClientMessage& message);
  void routeViewer(Peer* viewer, const ClientMessage& message);
  void routeSessionTraffic(Peer* peer, const ClientMessage& message);
  void pairRequest(Peer* viewer, const QString& lookup, const QString& proof);
  // The host's pairing code is no longer open.
  void forgetLookup(const QString& hostId);
  // Pairing requests waiting for this connection of a host end without an answer.
  void dropRequestsTo(Peer* host);
  // The viewer waiting on the host's pairing request `requestId`, which is
  // answered and so ends; null when no such request waits for this host.
  Peer* takeRequestTo(Peer* host, const QString& requestId);
  // The viewer gives up its waiting pairing request; the host gets "pair-cancel".
  void cancelRequestOf(Peer* viewer);
  // The viewer's current invitation ends; the host gets "invite-end" "ended".
  void endInvitationOf(Peer* viewer);
  // Ends what belongs to this connection alone and, unless a newer
  // connection took its place, takes the device offline.
  void retire(Peer* peer);
  void dropped(QWebSocket* socket);

  bool isOnline(Role role, const QString& id) const;
  Peer* online(Role role, const QString& id) const;
  bool allows(const QString& hostId, const QString& viewerId) const;
  void sendPresence(Peer* viewer, const QString& hostId);
  void refreshPresence(const QString& hostId);
  void addSession(const QString& id, Session session);
  void removeSession(const QString& id);
  void forgetDeadSessions(const QString& id);

  void send(Peer* peer, const ServerMessage& message);
  void sendJson(Peer* peer, const QJsonObject& object);
  void sendError(Peer* peer, const QString& code, const QString& about = {});
  static QString newId();

  Options options_;
  const Clock& clock_;
  QWebSocketServer* server_;
  QHash<QWebSocket*, Peer*> peers_;
  QHash<QString, Peer*> hosts_;
  QHash<QString, Peer*> viewers_;
  QHash<QString, HostRecord> hostRecords_;
  QHash<QString, QString> lookups_;                    // lookup -> host id
  QHash<QString, std::deque<Duration>> pairAttempts_;  // lookup -> recent request times
  QHash<QString, PairRequest> requests_;
  QHash<QString, Invitation> invitations_;
  QHash<QString, Session> sessions_;
  QHash<QString, QStringList> sessionsOfViewer_;  // oldest first
};

}  // namespace qm
