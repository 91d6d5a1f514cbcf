#pragma once

#include "DeviceKey.h"
#include "HostRecords.h"
#include "PairAttempts.h"
#include "PairShares.h"
#include "RelayListener.h"
#include "SessionTable.h"
#include "SpellLog.h"
#include "core/Clock.h"
#include "core/DeviceIdentity.h"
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

#include <functional>
#include <memory>
#include <optional>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class QJsonObject;

namespace qm {

struct ClientMessage;
struct ServerMessage;
class HttpRefusal;

// The signaling service: a WebSocket server at "/v1/ws" that signs devices in
// and passes messages between them. It serves a loopback address in plain
// WebSocket (tests, one-machine runs), and a network only over TLS.
//
// Sign-in: "hello" with a fresh nonce; "auth" is checked (a sound 32-byte
// Ed25519 key, not one of small order, and a signature over the auth
// statement with that nonce and the role) and answered with "ready" and the
// key's device id. Until then everything else is refused with "error"
// "not-signed-in". A bad "auth" gets "error" "auth-failed" and the
// connection is closed (1008).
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
// An id not of its form (a device id is 32 lowercase hexadecimal characters;
// a session, request or invitation id 1 to 64 printable characters, no
// spaces) is refused with "error" "bad-request" about the message's type,
// and nothing changes.
// Messages over 262,144 bytes end the sender's connection (1009). Nothing
// larger than that leaves the relay either: a message that would pass on
// larger (the relay adds the sender's id, key and name) is refused with
// "error" "bad-request" about its type, and nothing changes.
//
// On a network, anyone who reaches it can connect; every resource a client
// can take is bounded (Limits), and past a bound that client is refused or
// closed, never another: the request that opens a connection is bounded
// (HttpHead; past it "431"); a connection must sign in within a deadline;
// connections are capped per address, signed in or not, so that one address
// leaves room for the others, and those that have not signed in are capped
// in all and per address; past the caps new ones are answered "503 Service
// Unavailable"; signed-in devices keep their service whatever strangers do.
// A signed-in connection that stops answering pings (a laptop lid shut, a
// cable pulled) is dropped, so its device goes offline. What waits to be
// written to a client is bounded: a client that the answers to its own
// messages take past the bound is read no more until it has read them down,
// and dropped if it does not in time; one that others' messages take past
// it is dropped at once, so that no sender waits for a client that does not
// read (and its messages to everyone else with it). Where a bound is for all
// clients together (the ids listed, the records of hosts offline, the
// sessions, the pairing attempts), one address takes no more than its share.
class SignalRelay : public QObject {
  Q_OBJECT
 public:
  // What it serves with. The program sets them from its open-file limit
  // (forOpenFiles) and prints them at start.
  struct Limits {
    // Open connections of every kind, one open file each, `refusing` of them
    // kept for refusals: past the others a new one is answered "503".
    int connections = 8192;
    // Connections being refused at once (each answered "503" and closed
    // within kCloseGrace); past it a refused one is closed unanswered.
    int refusing = 64;
    // Connections from one address, signed in or not (an IPv6 address counts
    // by its /64 network); past it, "503".
    int connectionsPerAddress = 256;
    // Connections that have not signed in: in all, and from one address (an
    // IPv6 address counts by its /64 network). Past either, "503".
    int strangers = 256;
    int strangersPerAddress = 16;
    // From the moment a connection is accepted until "ready"; a connection
    // that has not signed in by then is closed (1008, "sign-in took too
    // long"). Twice this without one ends a spell of refusals in the log:
    // a stranger that reconnects comes back within it.
    Duration signInDeadline = 10s;
    // A signed-in connection that has said nothing for this long is pinged;
    // one that has given no sign of life for kSilentPings of them in a row
    // (about a minute) is dropped, and its device goes offline.
    Duration pingInterval = 20s;
    // Bytes waiting to be written to one connection, in every layer. Past
    // it by the answers to its own messages, nothing more is read from that
    // client until it is back under, and one that is not within
    // queueDeadline is dropped; past it by what others sent it, or before
    // it has signed in, it is dropped at once.
    qint64 queuedBytes = 1 << 20;
    Duration queueDeadline = 10s;
    // Hosts one "watch" may name; a longer list is refused ("bad-request").
    int watchedHosts = 1024;
    // Viewers one "allow" may name; a longer list is refused ("bad-request").
    int allowedViewers = 256;
    // Ids in the watch lists and allow lists of the devices signed in, all
    // together and from one address (its share); a list that would pass
    // either is refused ("rate-limited"), and the one before stands.
    qsizetype listedIds = 1 << 20;
    // Records kept of hosts that are offline, and the ids on their allow
    // lists all together; past either, the oldest go.
    int offlineHosts = 4096;
    qsizetype offlineAllowed = 65536;
    // Pairing requests within kPairWindow over all lookups; past it every
    // request is "rate-limited" until older ones age out.
    int pairAttempts = 65536;
    // Sessions held in all; past it a new "connect" is refused
    // ("rate-limited"). Each viewer keeps its latest kMaxSessionsPerViewer
    // and each host its latest kMaxSessionsPerHost.
    int sessions = 65536;
    // Pairing attempts (a viewer's request, a host's opening of a lookup,
    // which tells whether another host holds it) of one identity, whichever
    // connection it comes on, and of one address: that many at once, and
    // then one more each kPairWindow / that many. Counted before a request
    // counts for its lookup and for all; past either share the sender is
    // "rate-limited" about "pair". A request to a lookup no host holds
    // counts only here.
    int pairAttemptsPerIdentity = 20;
    int pairAttemptsPerAddress = 60;
    // Identities and addresses whose shares are kept at once, each: past
    // it a new address is refused ("rate-limited"), and a new identity is
    // counted by its address alone. A share is forgotten only once it is
    // whole again.
    int pairSenders = 65536;

    // The limits for a process that may hold `openFiles` open files: room
    // for its own files, and one address or the strangers a quarter of the
    // rest at most.
    static Limits forOpenFiles(qint64 openFiles);
    // One address's share of a bound for all: as much of it as the share of
    // the connections that it may hold, one at least.
    qint64 addressShare(qint64 total) const;
  };

  struct Options {
    // Sent in "accepted" and "session-ice"; empty by default.
    QList<IceServerConfig> iceServers;
    // Pairing requests accepted for one lookup within kPairWindow; more get
    // "error" "rate-limited" about "pair".
    int pairRequestsPerWindow = 10;
    // For deadlines, the rate limit and "lastSeen"; Clock::system() when null.
    const Clock* clock = nullptr;
    // For deadlines and pings; Scheduler::system() when null.
    Scheduler* scheduler = nullptr;
    // The certificate and key to serve TLS ("wss") with; none: plain "ws".
    std::optional<QSslConfiguration> tls;
    Limits limits;
    // Where refusals and closings go, once per spell; nowhere when empty.
    std::function<void(const QString&)> log;
  };
  static constexpr Duration kPairWindow = 60s;
  static constexpr int kMaxSessionsPerViewer = 8;
  static constexpr int kMaxSessionsPerHost = 16;
  static constexpr quint16 kReplacedCloseCode = 4000;
  static constexpr int kSilentPings = 3;
  // How long a closed connection may take to answer the close before it is dropped.
  static constexpr Duration kCloseGrace = 2s;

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
  // Open connections, signed in or not (refused ones aside).
  int connectionCount() const;
  // Devices signed in now, hosts and viewers.
  int signedInCount() const;
  // Whether a host holds this pairing lookup; lets tests wait until a
  // "pair-close" has arrived, which the relay does not answer.
  bool knowsLookup(const QString& lookup) const;
  // Whether this signed-in device was pinged and has given no sign of life
  // since; lets tests wait until a pong has arrived.
  bool awaitsPong(DeviceIdentity::Role role, const QString& id) const;
  // Whether nothing is read from this signed-in device for now, as the
  // answers to its own messages that wait to be written to it are over the
  // limit.
  bool isHeld(DeviceIdentity::Role role, const QString& id) const;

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

  // Connections (SignalRelayConnections.cpp).
  // A new TCP connection: refused past the limits, else on to TLS and the
  // WebSocket upgrade.
  void incoming(int descriptor, const QHostAddress& from);
  std::optional<QString> refusal(const QString& address) const;
  // Answers "503" with the reason and closes.
  void refuse(QTcpSocket* socket, const QString& reason);
  // Hands the connection to the WebSocket server once the head of its
  // request is whole, or refuses it ("431") once it is past its bound.
  void awaitHead(Peer* peer);
  void readHead(Peer* peer);
  void refuseHead(Peer* peer);
  void upgraded();
  // A message read from it; what it makes the relay write counts against it
  // when a queue runs over.
  void read(Peer* peer, const QByteArray& bytes);
  // Something was written to it, or taken from its queue by the kernel.
  void queueChanged(Peer* peer);
  // It signed in or is gone: it no longer counts among the strangers.
  void leaveStrangers(Peer* peer);
  // The sign-in deadline passed.
  void expire(Peer* peer);
  void pingSilent();
  // Nothing more is sent to it or acted on; it is closed with `code`, and
  // dropped if it does not answer within kCloseGrace.
  void closePeer(Peer* peer, quint16 code, const QString& reason);
  // Dropped as soon as the current work is done (it may be in use up the stack).
  void dropLater(Peer* peer);
  void gone(Peer* peer);

  // Messages (SignalRelay.cpp).
  void receive(Peer* peer, const QByteArray& bytes);
  void signIn(Peer* peer, const ClientMessage& message);
  void route(Peer* peer, const ClientMessage& message);
  void routeHost(Peer* host, const ClientMessage& message);
  void routeViewer(Peer* viewer, const ClientMessage& message);
  // Ends what belongs to this connection alone and, unless a newer
  // connection took its place, takes the device offline.
  void retire(Peer* peer);
  bool isOnline(Role role, const QString& id) const;
  Peer* online(Role role, const QString& id) const;
  Peer* online(Role role, const DeviceKey& key) const;

  // Presence (SignalRelayPresence.cpp).
  void allow(Peer* host, const QStringList& viewers);
  void watch(Peer* viewer, const QStringList& hosts);
  void unwatch(Peer* viewer);
  bool allows(const Peer* host, const Peer* viewer) const;
  // Counts `ids` as the ids of its list; false, counting nothing, when more
  // than before would pass the bounds for all or for its address, unless
  // `always`.
  bool countListed(Peer* peer, qsizetype ids, bool always = false);
  ServerMessage presence(Peer* viewer, const DeviceKey& host) const;
  // Tells those of `viewers` that watch this host what changed for them;
  // the others' view of it did not change, so they cost nothing. Each
  // viewer is found by its id: no list of a host's watchers is kept, since
  // a viewer may watch ids no host ever signs in with.
  void refreshPresence(const DeviceKey& host, const HostRecords::Viewers& viewers);

  // Sessions (SignalRelaySessions.cpp).
  void openSession(Peer* viewer, const ClientMessage& message);
  void routeSessionTraffic(Peer* peer, const ClientMessage& message);
  // This device went offline: its sessions whose other side is offline too end.
  void forgetDeadSessions(Role role, const QString& id);

  // Invitations (SignalRelayInvitations.cpp).
  void routeViewerInvitation(Peer* viewer, const ClientMessage& message);
  void routeHostInvitation(Peer* host, const ClientMessage& message);
  // The viewer's current invitation ends; the host gets "invite-end" "ended".
  void endInvitationOf(Peer* viewer);
  // Invitations to this connection of a host end; each inviter gets "invite-end" "ended".
  void endInvitationsTo(Peer* host);

  // Pairing (SignalRelayPairing.cpp).
  void routeHostPairing(Peer* host, const ClientMessage& message);
  // Counts a pairing attempt against the sender's shares; false, with
  // "rate-limited" about "pair" sent, when either is spent.
  bool admitPairing(Peer* sender);
  void pairRequest(Peer* viewer, const QString& lookup, const QString& proof);
  // The host's pairing code is no longer open.
  void forgetLookup(const QString& hostId);
  // Pairing requests waiting for this connection of a host end without an answer.
  void dropRequestsTo(Peer* host);
  // The viewer gives up its waiting pairing request; the host gets "pair-cancel".
  void cancelRequestOf(Peer* viewer);

  // Writing (SignalRelay.cpp).
  // The message as it goes out, or none when it is larger than the devices
  // accept; then `cause`, whose message of type `about` it came from, gets
  // "error" "bad-request" about it.
  std::optional<QByteArray> fitting(const ServerMessage& message, Peer* cause, const QString& about);
  // Passes on what `cause` sent, when it fits.
  void deliver(Peer* to, const ServerMessage& message, Peer* cause, const QString& about);
  void send(Peer* peer, const ServerMessage& message);
  void sendError(Peer* peer, const QString& code, const QString& about = {});
  void write(Peer* peer, const QByteArray& text);
  void log(const QString& line) const;
  static QString newId();

  Options options_;
  const Limits& limits_;
  const Clock& clock_;
  Scheduler& scheduler_;
  RelayListener* listener_;
  QWebSocketServer* server_;
  Timer pingTimer_;
  Timer returning_;  // what connections gone took, to the system
  SpellLog refusals_;
  SpellLog closings_;

  QSet<Peer*> peers_;
  QHash<QString, Peer*> upgrading_;  // "address:port" -> a connection not yet upgraded
  QHash<QString, int> connectionsFrom_;
  QHash<QString, int> strangersFrom_;
  int strangers_ = 0;
  Peer* reading_ = nullptr;  // whose message is being handled
  QSet<HttpRefusal*> refusing_;

  QHash<DeviceKey, Peer*> hosts_;
  QHash<DeviceKey, Peer*> viewers_;
  qsizetype listedIds_ = 0;  // in the lists of the devices signed in
  QHash<QString, qsizetype> listedFrom_;
  HostRecords hostRecords_;
  QHash<QString, QString> lookups_;   // lookup -> host id
  QHash<QString, QString> lookupOf_;  // host id -> lookup
  PairAttempts pairAttempts_;         // per lookup
  PairShares pairSharesOf_;           // per identity
  PairShares pairSharesFrom_;         // per address
  QHash<QString, PairRequest> requests_;
  QHash<QString, Invitation> invitations_;
  SessionTable sessions_;
};

}  // namespace qm
