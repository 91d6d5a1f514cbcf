#pragma once

#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "core/ForgottenDevices.h"
#include "core/InviteBox.h"
#include "core/KeyStoreStatus.h"
#include "core/PairedChanges.h"
#include "core/PairedList.h"
#include "core/PairingCode.h"
#include "core/PeerLink.h"
#include "core/RoleKeys.h"
#include "core/SecretStore.h"
#include "core/ServerMessage.h"
#include "core/SignalingPort.h"
#include "viewer/ViewerSession.h"

#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qm {

// The viewer role: owns the viewer identity, the paired hosts, the viewer's
// signaling connection and the current connection to a host; watches which
// hosts are online, connects and reconnects, pairs by code and runs
// invitations; publishes everything the viewer windows show.
//
// Published state: a getter and a change signal per value, emitted after the
// value changed; the three streams (cursor, clipboard, text focus) are plain
// signals. Everything runs on the main thread; key derivation is the only
// work done elsewhere.
//
//   ViewerService viewer("Linux", computerName(), store, deps);
//   viewer.setOwnHostID(host.identity()->deviceID());
//   viewer.startSignaling();
//   viewer.connect(host, ViewerService::kUserRetries);
class ViewerService : public QObject {
  Q_OBJECT

 public:
  // --- nested types

  // Presence of one paired host as the list shows it.
  enum class HostStatus { checking, online, offline };

  // Where the current connection stands. `ended` carries the sentence that
  // explains the end; two ended phases are equal when their texts are.
  struct ConnectionPhase {
    enum class Kind { ended, requesting, negotiating, connected };
    Kind kind = Kind::requesting;
    QString text;  // ended only

    static ConnectionPhase ended(QString text) { return {Kind::ended, std::move(text)}; }
    static ConnectionPhase requesting() { return {Kind::requesting, {}}; }
    static ConnectionPhase negotiating() { return {Kind::negotiating, {}}; }
    static ConnectionPhase connected() { return {Kind::connected, {}}; }
    bool is(Kind k) const { return kind == k; }
    friend bool operator==(const ConnectionPhase&, const ConnectionPhase&) = default;
  };

  // The connection being set up, running or ended. An empty session marks a
  // request that waits for the signaling service.
  struct Connection {
    QString session;
    PairedHost host;
    ConnectionPhase phase;
    friend bool operator==(const Connection&, const Connection&) = default;
  };

  // The ways a pairing by code fails.
  enum class PairingError {
    invalidCode,      // the text is not a pairing code
    unknownCode,      // no host has this code open
    rejected,         // the host refused
    wrongMac,         // a host other than the expected one accepted
    notConnected,     // not signed in to the signaling service
    timedOut,         // no answer in time, or a newer pairing took over
    badProof,         // the acceptance failed the key, id or proof check
    tooManyAttempts,  // rate-limited by the signaling service
    ownMac,           // the code belongs to this computer's own host role
    // this device's identity is a temporary one (identityTemporary): the
    // host would not know this device after a restart
    temporaryIdentity,
  };
  // The sentence shown for a failure.
  static QString message(PairingError error);
  using PairResult = std::variant<PairedHost, PairingError>;

  // The one invitation this device runs for a paired host.
  struct Invite {
    // A new device asks to be added.
    struct Ask {
      QString deviceID;
      QString name;      // clipped to kDeviceNameLimit
      QString platform;  // clipped to kDeviceNameLimit
      friend bool operator==(const Ask&, const Ask&) = default;
    };
    struct Status {
      enum class Kind { finishing, added, ended, requesting, ready };
      Kind kind = Kind::requesting;
      // finishing and added: the new device's name; ended: the sentence shown.
      QString text;

      static Status finishing(QString name) { return {Kind::finishing, std::move(name)}; }
      static Status added(QString name) { return {Kind::added, std::move(name)}; }
      static Status ended(QString text) { return {Kind::ended, std::move(text)}; }
      static Status requesting() { return {Kind::requesting, {}}; }
      static Status ready() { return {Kind::ready, {}}; }
      bool is(Kind k) const { return kind == k; }
      // finishing, requesting or ready: messages may still change it.
      bool isLive() const {
        return kind == Kind::finishing || kind == Kind::requesting || kind == Kind::ready;
      }
      friend bool operator==(const Status&, const Status&) = default;
    };

    PairedHost host;
    std::optional<QString> id;         // from the first accepted "invite-code"
    std::optional<PairingCode> code;   // opened from the box
    std::optional<QDateTime> expires;  // when the host's code expires
    std::optional<Ask> ask;            // a question waiting for an answer
    Status status;
    friend bool operator==(const Invite&, const Invite&) = default;
  };

  // --- constants
  static constexpr int kUserRetries = 3;
  static constexpr Duration kConnectDeadline = 25s;
  static constexpr Duration kServerWait = 20s;
  static constexpr Duration kUnreachableDelay = 6s;
  static constexpr Duration kInterruptionLimit = 4s;
  static constexpr Duration kReconnectPause = 1s;
  static constexpr Duration kWatchRetryDelay = 5s;
  static constexpr Duration kPairingTimeout = 90s;
  static constexpr Duration kInviteTimeout = 15s;
  // How long an answer to an earlier pairing request is still expected (the
  // host decides within 90 seconds).
  static constexpr Duration kLateAnswerWindow = 120s;

  // Everything the service talks to. Pointers left null take the real one
  // where there is one (clock, scheduler, key derivation).
  struct Deps {
    Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;
    // Makes the viewer's signaling connection for the loaded identity, the
    // device name (already clipped) and the platform (required).
    std::function<std::unique_ptr<SignalingPort>(const DeviceIdentity& identity, const QString& deviceName,
                                                 const QString& platform)>
        makeSignaling;
    // Makes the peer links of sessions; null: no link can be made.
    PeerLinkFactory* peerLinks = nullptr;
    // The pairing key of a code, off the main thread (PairingCode::keyAsync).
    std::function<QFuture<QByteArray>(const PairingCode& code)> deriveKey;
    // The state of the key store behind `store`, as for the host service:
    // the identity and the paired hosts are taken when it has them
    // (RoleKeys), and signaling starts only then. Null: the store answers at
    // once and for good.
    KeyStoreStatus* keyStore = nullptr;
    // The record that keeps a forgotten host forgotten when the program ends
    // before the key store took the list without it; null: none.
    ForgottenDevices* forgotten = nullptr;
    // The sessions' hops to the main thread (the event loop when empty).
    ViewerSession::Post post;
  };

  // Loads the viewer identity and the paired hosts (see Deps::keyStore), and
  // makes the signaling connection for the identity without starting it.
  ViewerService(const QString& platform, const QString& deviceName, SecretStore& store, Deps deps,
                QObject* parent = nullptr);
  ~ViewerService() override;

  // --- published state
  const SignalingPort::State& signaling() const { return signaling_; }
  // The paired hosts without this computer's own host id, in stored order.
  const QList<PairedHost>& hosts() const { return hosts_; }
  // Why the hosts shown are not all that was stored, if so (hostsChanged).
  PairedListFault pairedListFault() const { return listFault_; }
  // The hosts forgotten or paired here that the key store has turned down
  // so far, and why; empty once it has them.
  const UnsavedChanges& unsavedChanges() const { return changes_.shown(); }
  // The last presence reported per host id; empty while signaling is not ready.
  const QHash<QString, bool>& online() const { return online_; }
  const std::optional<Connection>& connection() const { return connection_; }
  const QList<DisplayDescriptor>& displays() const { return displays_; }
  const std::optional<quint32>& currentDisplay() const { return currentDisplay_; }
  // The desktop actions to offer: those the host says it takes, or, for a
  // host that says nothing (it takes the key combinations), all three.
  QList<DesktopAction> desktopActions() const;
  const std::shared_ptr<RemoteVideoTrack>& videoTrack() const { return videoTrack_; }
  bool captureBlocked() const { return captureBlocked_; }
  // A connected link is disconnected and may recover.
  bool linkInterrupted() const { return linkInterrupted_; }
  // Signaling has been connecting for at least kUnreachableDelay.
  bool serverUnreachable() const { return serverUnreachable_; }
  // A pairing request waits for someone to allow it.
  bool waitingForApproval() const { return waitingForApproval_; }
  const std::optional<Invite>& invite() const { return invite_; }
  // The current session's data-channel endpoint, from acceptance to teardown.
  const std::shared_ptr<ViewerSession>& viewerSession() const { return viewerSession_; }

  // This computer's own host id: never listed, watched or paired with.
  const std::optional<QString>& ownHostID() const { return ownHostID_; }
  void setOwnHostID(const std::optional<QString>& id);

  // --- fixed parts
  // None until the key store has given it; fixed from then on.
  const std::optional<DeviceIdentity>& identity() const { return keys_.identity(); }
  // The identity was made for this run alone, as the key store could not
  // give one: the paired hosts do not know it.
  bool identityTemporary() const { return keys_.temporary(); }
  // The key store's state, when the keys come from one that answers from
  // memory (Deps::keyStore); null otherwise.
  KeyStoreStatus* keyStore() const { return keys_.status(); }
  // Starts signaling now, or as soon as the identity is known.
  void startSignaling();
  PairedList<PairedHost>& paired() { return paired_; }
  const QString& platform() const { return platform_; }

  // --- presence and list
  HostStatus status(const QString& hostID) const;
  // Sends the watch list (the ids of hosts()).
  void watch();
  // Removes a paired host, republishes hosts() and sends the new watch list.
  // A connection with it that has not ended ends ("bye" when it has a
  // session): this device no longer trusts that host.
  void forget(const QString& hostID);

  // --- connecting
  // Leaves any current connection and asks `host` for a session; while
  // signaling is not ready the request waits for it (kServerWait).
  // `retries` automatic reconnections are allowed (kUserRetries after a
  // user's choice).
  void connect(const PairedHost& host, int retries);
  // Leaves the current connection ("bye" when it has a session id).
  void disconnect();
  // Connected and not interrupted: input may be sent.
  bool canSendInput() const;
  // A desktop action, while input can be sent: as its own message to a host
  // that takes it, as the key combination to a host that said nothing, not
  // at all to a host that does not take it.
  void desktopAction(DesktopAction action);
  void previousDesktop() { desktopAction(DesktopAction::previous); }
  void missionControl() { desktopAction(DesktopAction::overview); }
  void nextDesktop() { desktopAction(DesktopAction::next); }

  // --- pairing by code
  // Proves knowledge of the code to its host and stores the host once it
  // accepts. `done` runs exactly once, on the main thread (possibly before
  // pair() returns, for a failure found at once), unless the service is
  // destroyed first. An attempt cannot be cancelled: one whose caller went
  // away still stores the host if it accepts. None starts with a temporary
  // identity (PairingError::temporaryIdentity).
  void pair(const QString& codeText, const std::optional<QString>& expectedHostID,
            std::function<void(const PairResult&)> done);

  // --- invitations
  void startInvite(const PairedHost& host);
  void answerInvite(bool allow);
  void endInvite();

  // The client's callbacks; public so that tests can drive them directly.
  void signalingStateChanged(const SignalingPort::State& state);
  void handle(const ServerMessage& message);

 Q_SIGNALS:
  void signalingChanged();
  void hostsChanged();
  void unsavedChangesChanged();
  void onlineChanged();
  void connectionChanged();
  void displaysChanged();
  void currentDisplayChanged();
  void desktopActionsChanged();
  void videoTrackChanged();
  void captureBlockedChanged();
  void linkInterruptedChanged();
  void serverUnreachableChanged();
  void waitingForApprovalChanged();
  void inviteChanged();
  void viewerSessionChanged();
  // The identity became known (once).
  void identityChanged();
  // Streams from the host's session.
  void cursorUpdate(double x, double y);
  void clipboardUpdate(const QString& text);
  void textFocusUpdate(const qm::TextFocus& focus);

 private:
  struct PendingPairing {
    QUuid id;
    QByteArray key;
    std::optional<QString> expectedHostID;
    std::function<void(const PairResult&)> done;
    Duration sentAt{};
    Timer timer;
  };
  // An earlier attempt whose request is still unanswered.
  struct OwedAnswer {
    Duration sentAt{};
    QByteArray key;
  };
  // An earlier invitation: its answers are told apart from the current one's.
  struct PastInvite {
    QString hostPublicKey;
    QString ephemeral;  // ours, base64
    std::optional<QString> id;
  };

  // state and presence
  void rebuildHosts();
  // The paired hosts and the identity, from the key store.
  void loadHosts();
  // What is not stored yet, after a change of the list or a word from the
  // key store.
  void updateChanges();
  void identityKnown();
  void updateUnreachable(const SignalingPort::State& state);
  void handlePresence(const ServerMessage::Presence& m);
  void handleError(const QString& code);
  void send(const ClientMessage& message);
  QString newSession() const;

  // connecting
  void waitForServer(const PairedHost& host, int retries);
  void armServerWait(const PairedHost& host);
  void sessionAccepted(const QString& session, const QList<IceServerConfig>& iceServers);
  void handleSignal(const ServerMessage::Signal& m);
  void failSession(const QString& session, const QString& message);
  void teardownSession();
  // Silences a session and closes its link (which also stops its statistics line).
  static void closeSession(ViewerSession& session);
  void installSessionCallbacks(const std::shared_ptr<ViewerSession>& session, const QString& sessionID);
  // The connection is this session and has not ended.
  bool isLive(const QString& session) const;
  void linkStateChanged(PeerConnectionState state, const QString& session);
  void interruptionExpired(const QString& session);
  void deadlineExpired(const QString& session);
  void retryOrFail(const QString& session, const QString& message);
  void hostSaidBye(const QString& session);
  void sendShortcut(quint16 modifier, quint16 key);
  void setPhase(ConnectionPhase phase);
  // Ends a connection with a host that was just forgotten.
  void leaveForgottenHost(const QString& hostID);

  // pairing
  void startPairing(const QUuid& attempt, const PairingCode& code, const QByteArray& key,
                    const std::optional<QString>& expectedHostID,
                    std::function<void(const PairResult&)> done);
  // Ends the pending attempt without an answer (a newer attempt replaces it).
  void supersedePairing();
  void finishPairing(const PairResult& result);
  void pairingTimedOut(const QUuid& attempt);
  void pairAccepted(const ServerMessage::PairAccepted& m);
  void pairRejected();
  // An answer that belongs to an earlier attempt: consumed and ignored.
  bool takeOwedAnswer(const std::function<bool(const OwedAnswer&)>& matches);
  void owe(const PendingPairing& attempt);

  // invitations
  void setInviteStatus(Invite::Status status);
  void inviteTimerFired(const QString& ephemeral);
  void inviteCodeReceived(const ServerMessage::InviteCode& m);
  void inviteAskReceived(const ServerMessage::InviteAsk& m);
  void inviteEnded(const ServerMessage::InviteEnd& m);
  void inviteFailed(const ServerMessage::InviteFailed& m);
  void inviteRateLimited();
  void inviteLost();
  void rememberPastInvite();

  template <class T, class Sig>
  void publish(T& field, T value, Sig signal) {
    if (field == value) return;
    field = std::move(value);
    Q_EMIT(this->*signal)();
  }

  Clock& clock_;
  Scheduler& scheduler_;
  PeerLinkFactory* peerLinks_;
  std::function<QFuture<QByteArray>(const PairingCode&)> deriveKey_;
  ViewerSession::Post post_;
  const QString platform_;

  // published
  SignalingPort::State signaling_ = SignalingPort::State::stopped();
  QList<PairedHost> hosts_;
  PairedListFault listFault_ = PairedListFault::None;
  QHash<QString, bool> online_;
  std::optional<Connection> connection_;
  QList<DisplayDescriptor> displays_;
  std::optional<quint32> currentDisplay_;
  // What the host said it takes; none until it says (or when it never does).
  std::optional<QList<DesktopAction>> hostDesktopActions_;
  std::shared_ptr<RemoteVideoTrack> videoTrack_;
  bool captureBlocked_ = false;
  bool linkInterrupted_ = false;
  bool serverUnreachable_ = false;
  bool waitingForApproval_ = false;
  std::optional<Invite> invite_;
  std::shared_ptr<ViewerSession> viewerSession_;
  std::optional<QString> ownHostID_;

  // fixed
  std::function<std::unique_ptr<SignalingPort>(const DeviceIdentity& identity, const QString& deviceName,
                                               const QString& platform)>
      makeSignaling_;
  const QString deviceName_;
  RoleKeys keys_;
  PairedList<PairedHost> paired_;
  PairedChanges changes_;
  std::unique_ptr<SignalingPort> client_;  // made with the identity
  bool signalingWanted_ = false;

  // connection
  std::shared_ptr<SignalSender> sessionSignal_;
  Timer connectTimeout_;
  Timer serverWait_;
  Timer interruptionWork_;
  Timer reconnectWork_;
  int retriesLeft_ = 0;
  // The session last left for a reconnection.
  QString leftSession_;
  std::optional<PairedHost> resumeHost_;

  // signaling
  Timer unreachableWork_;
  Timer watchRetry_;

  // pairing
  std::optional<PendingPairing> pendingPairing_;
  std::deque<OwedAnswer> owedAnswers_;

  // invitation
  std::optional<EphemeralKey> inviteKey_;
  // Our public key of the invitation in invite_, kept after the key is gone.
  QString currentInviteEphemeral_;
  Timer inviteTimer_;
  std::deque<PastInvite> pastInvites_;
};

}  // namespace qm
