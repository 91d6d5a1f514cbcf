#pragma once

#include "core/Clock.h"
#include "core/DeviceIdentity.h"
#include "core/ForgottenDevices.h"
#include "core/KeyStoreStatus.h"
#include "core/PairedChanges.h"
#include "core/PairedList.h"
#include "core/PairingCode.h"
#include "core/RoleKeys.h"
#include "core/SecretStore.h"
#include "core/ServerMessage.h"
#include "core/Settings.h"
#include "core/SignalingPort.h"
#include "host/HostSessionPort.h"
#include "host/Notifier.h"
#include "host/PowerAssertion.h"

#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

class VirtualDisplayManager;

// The host role: owns the host identity, the paired viewers, the host's
// signaling connection and the keep-awake assertion; answers pairing,
// invitation and connection requests; runs at most one session at a time;
// and publishes its state for the menu panel, setup and home views.
//
// Published state: a getter and a change signal per value, emitted after the
// value changed. Everything runs on the main thread; key derivation is the
// only work done elsewhere.
class HostService : public QObject {
  Q_OBJECT

 public:
  // --- nested records

  // The invitation that an open code serves.
  struct InviteOrigin {
    QString id;          // the invitation id the signaling service gave the request
    QString viewerID;    // the inviting device
    QString viewerName;  // its name as stored in the paired list
    QString ephemeral;   // its ephemeral X25519 key, base64 as received
    bool operator==(const InviteOrigin&) const = default;
  };

  // The code on offer.
  struct OpenPairing {
    PairingCode code;
    QDateTime expires;  // opening time plus kPairingLifetime
    int failures = 0;   // wrong proofs received for this code
    std::optional<InviteOrigin> invite;
    bool operator==(const OpenPairing&) const = default;
  };

  // What the user is asked about.
  struct PairApproval {
    QString name;  // "Unknown device" when the device sent no name
    QString platform;
  };

  // The viewer of the current session.
  struct ActiveViewer {
    QString session;
    QString viewerID;
    QString name;  // as stored in the paired list
    QDateTime since;
    bool connected = false;
    bool operator==(const ActiveViewer&) const = default;
  };

  using Decision = std::function<void(bool allow)>;

  // --- constants
  static constexpr Duration kPairingLifetime = 180s;
  static constexpr int kMaxWrongProofs = 3;
  static constexpr Duration kSeenWindow = 240s;
  static constexpr double kClockToleranceSeconds = 120;
  static constexpr Duration kNeverConnectedLimit = 45s;
  static constexpr Duration kInviteAskTimeout = 85s;
  // The approval alert closes itself after 80 s without an answer and then
  // never decides; after this long the request is refused and no longer
  // awaited.
  static constexpr Duration kApprovalLimit = 90s;
  // A pairing the key store has not taken yet is confirmed to the viewer
  // once it has; after this long it is refused instead (the viewer stops
  // waiting at 90 s after its request).
  static constexpr Duration kPairingSaveLimit = 60s;
  // A teardown that has not finished after this long is logged as stuck.
  static constexpr Duration kTeardownLimit = 10s;
  static constexpr Duration kScreenCheckDelay = 2s;
  static constexpr Duration kShutdownPause = 300ms;
  // Requests that wait for the pairing key while it is still being derived.
  static constexpr int kMaxWaitingPairRequests = 8;
  static constexpr int kHeadlessWidth = 1920;
  static constexpr int kHeadlessHeight = 1080;
  static constexpr const char* kHeadlessName = "Quillomere";
  static constexpr const char* kKeepAwakeKey = "keepAwake";
  static constexpr const char* kPlatform = "Linux";

  // Everything the service talks to. Pointers left null take the real one
  // where there is one (clock, scheduler, key derivation).
  struct Deps {
    Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;
    Settings* settings = nullptr;  // required
    PowerPort* power = nullptr;    // required
    Notifier* notifier = nullptr;  // required
    // Makes the host's signaling connection for the loaded identity and the
    // computer name (required).
    std::function<std::unique_ptr<SignalingPort>(const DeviceIdentity& identity)> makeSignaling;
    // Makes the media side of a session; a null result ends the session.
    HostSessionFactory makeSession;
    // The shared manager of the headless display; null: no headless display
    // and nothing to share but kNoDisplay.
    VirtualDisplayManager* displays = nullptr;
    // The pairing key of a code, off the main thread (PairingCode::keyAsync).
    std::function<QFuture<QByteArray>(const PairingCode& code)> deriveKey;
    // The state of the key store behind `store` (KeyVault), which answers at
    // once: the identity and the paired viewers are taken when it has them
    // (RoleKeys), and signaling starts only then. A store whose keys do not
    // come (it failed for good) gives a temporary identity, never written.
    // Null: the store answers at once and for good.
    KeyStoreStatus* keyStore = nullptr;
    // The record that keeps a forgotten viewer forgotten when the program
    // ends before the key store took the list without it; null: none.
    ForgottenDevices* forgotten = nullptr;
  };

  HostService(SecretStore& store, Deps deps, QObject* parent = nullptr);
  ~HostService() override;

  // --- published state
  const SignalingPort::State& signaling() const { return signaling_; }
  const std::optional<OpenPairing>& pairing() const { return pairing_; }
  const QList<PairedViewer>& viewers() const { return viewers_; }
  // Why the viewers shown are not all that was stored, if so (viewersChanged).
  PairedListFault pairedListFault() const { return listFault_; }
  // The viewers forgotten here whose removal the key store has turned down
  // so far, and why; empty once it has them.
  const UnsavedChanges& unsavedChanges() const { return changes_.shown(); }
  const std::optional<ActiveViewer>& active() const { return active_; }
  const std::optional<QString>& lastEvent() const { return lastEvent_; }
  const std::optional<QString>& pairingNotice() const { return pairingNotice_; }
  // An allowed pairing waits for the key store: its device is listed and
  // allowed, but not told it is paired until the list is stored, and
  // refused if it is not stored in time (pairingNoticeChanged).
  bool pairingUnsaved() const { return unsaved_.has_value(); }
  const std::optional<QDateTime>& unreachableSince() const { return unreachableSince_; }
  bool captureBlocked() const { return captureBlocked_; }
  bool keepAwake() const { return keepAwake_; }
  // Stores the setting and takes (true) or releases (false) the keep-awake
  // assertion at once; runs on every assignment, also of the same value.
  void setKeepAwake(bool on);

  // --- fixed parts
  // None until the key store has given it; fixed from then on.
  const std::optional<DeviceIdentity>& identity() const { return keys_.identity(); }
  // The identity was made for this run alone, as the key store could not
  // give one: the paired viewers do not know it.
  bool identityTemporary() const { return keys_.temporary(); }
  // The identity is the one the key store keeps, which the paired viewers know.
  bool identityStored() const { return keys_.identity() && !keys_.temporary(); }
  // Starts signaling now, or as soon as the identity is known.
  void startSignaling();
  PowerAssertion& power() { return power_; }
  const PowerAssertion& displayOn() const { return displayOn_; }

  // This computer's own viewer id: pairing requests from it are refused.
  std::optional<QString> ownViewerID;
  // Installed by the application: ask the user to allow a new device. The
  // decision may come at once, later, or never.
  std::function<void(const PairApproval& approval, Decision decide)> approvePairing;
  // Installed by the application: close a pending approval prompt without a
  // decision.
  std::function<void()> cancelApproval;

  // --- operations (main thread)
  // Opens a fresh code, replacing any open one. Nothing before the identity
  // is known.
  void openPairing(const std::optional<InviteOrigin>& invite = std::nullopt);
  // Closes the open code; with an invitation and a reason, "invite-end" tells
  // the inviter why.
  void closePairing(const std::optional<QString>& reason);
  // Forgets a paired viewer: it can no longer connect, its session ends, an
  // invitation it started closes, and a pairing of it under way (a request
  // waiting for its key, for an answer, or for the store) is refused.
  void forget(const QString& viewerID);
  // A pairing is open or a request awaits a decision.
  bool isPairingBusy() const {
    return pairing_.has_value() || awaitingDecision_.has_value() || unsaved_.has_value();
  }
  // Ends the current session, if any ("bye" to the viewer when asked); its
  // media is torn down in the background, after every earlier teardown.
  void endSession(bool sendBye);
  // Ends the session, waits up to `timeoutSeconds` for its teardown, pauses
  // 0.3 s, ends any session again, stops signaling and releases keep-awake;
  // then calls `done`.
  void shutdown(double timeoutSeconds, std::function<void()> done);

  // The client's callbacks; public so that tests can drive them directly.
  void signalingStateChanged(const SignalingPort::State& state);
  void receive(const ServerMessage& message);

  // For tests and the shutdown: teardowns not yet finished.
  int closingCount() const { return closingCount_; }

 signals:
  void signalingChanged();
  void pairingChanged();
  void viewersChanged();
  void unsavedChangesChanged();
  void activeChanged();
  void lastEventChanged();
  void pairingNoticeChanged();
  void unreachableSinceChanged();
  void captureBlockedChanged();
  void keepAwakeChanged();
  // The identity became known (once).
  void identityChanged();

 private:
  // A one-shot event that later work can wait for (a teardown).
  class Completion;

  struct PairRequest {
    QString request, from, publicKey, name, platform, proof;
  };
  struct PendingAsk {
    QString deviceID;
    Decision decide;
  };
  // An allowed pairing whose answer waits for the paired list to be stored.
  struct UnsavedPairing {
    QString request;
    QString proof;  // of the "pair-accept" to send
    QString viewerID;
    QString name;  // as shown
    std::optional<PairedViewer> previous;  // the entry it replaced, if any
    std::optional<InviteOrigin> invite;
  };
  struct Session {
    QString id;
    PairedViewer viewer;  // as found for the request, before this acceptance
    std::shared_ptr<HostSessionPort> host;
    SignalingPort::SessionChannel signal;
  };

  // the paired viewers and the identity, from the key store
  void loadViewers();
  void publishViewers();
  // What is not stored yet, after a change of the list or a word from the
  // key store.
  void updateChanges();
  void identityKnown();

  // the allow list, notifications
  void sendAllowList();
  void notify(const QString& title, const QString& body);
  void send(const ClientMessage& message);
  QDateTime wallNow() const;
  // Runs `fn` on the main thread after the current work, unless the service is
  // gone by then.
  void post(std::function<void()> fn);

  // pairing by code
  void startKeyDerivation();
  void storePairingKey(const QByteArray& key, const QString& normalizedCode);
  void pairingExpired();
  void handlePairRequest(const PairRequest& r);
  void resumeWaitingPairRequests();
  void refuseWaitingPairRequests();
  void decidePairRequest(bool allow, const PairRequest& r, const PairingCode& code, const QByteArray& key,
                         const QString& nameShown, const QString& platform);
  void approvalTimedOut(const QString& request);
  // Ends the code without telling the signaling service (closePairing does).
  void endCode();
  // The allowed viewer is told, the code closed (`codeOpen`: it still is)
  // and the user told.
  void confirmPairing(const QString& request, const QString& proof, const QString& nameShown,
                      const std::optional<InviteOrigin>& invite, bool codeOpen);
  // Confirms the unsaved pairing once stored; otherwise says why it waits.
  void settleUnsavedPairing();
  // The unsaved pairing is given up: refused, and its entry taken back.
  void dropUnsavedPairing();
  // Ends the unsaved pairing with a refusal to its device (and `inviteReason`
  // to its inviter); returns it.
  UnsavedPairing refuseUnsavedPairing(const QString& inviteReason);
  // Every pairing of a forgotten device that is under way is refused: it is
  // told nothing more and comes back in no list.
  void refusePairingsOf(const QString& viewerID);
  bool pairedListStored() const;
  // The awaited request is no longer awaited (decided, withdrawn, timed out).
  void approvalEnded();

  // invitations
  void handleInvite(const ServerMessage::Invite& m);
  void sendInviteCode();
  void askInviter(const InviteOrigin& origin, const QString& deviceID, const QString& name,
                  const QString& platform, Decision decide);
  void inviteAskTimedOut(const QString& deviceID);
  void handleInviteAnswer(const ServerMessage::InviteAnswer& m);
  void takePendingAsk(bool answer);

  // connection requests, the session and its teardown
  void handleConnect(const ServerMessage::Connect& m);
  // Drops the entries of a replay table older than kSeenWindow.
  static void forgetStale(QHash<QString, Duration>& seen, Duration now);
  void checkSessionConnected(const QString& session);
  void handleSessionIce(const ServerMessage::SessionIce& m);
  void startMedia(const QString& session, const QList<IceServerConfig>& iceServers);
  void sessionStateChanged(PeerConnectionState state, const QString& session);
  void sessionCaptureBlocked(bool blocked, const QString& session);
  void captureFailed(const QString& session);
  void startFailed(const HostSessionPort::StartFailure& failure, const QString& session);
  void handleSignal(const ServerMessage::Signal& m);
  void watchScreens();
  void scheduleScreenCheck();
  void removeHeadlessDisplayIfUnused();
  void runTeardown(const std::shared_ptr<Completion>& teardown);
  void teardownClosed(const std::shared_ptr<Completion>& teardown);

  template <class T, class Sig>
  void publish(T& field, T value, Sig signal) {
    if (field == value) return;
    field = std::move(value);
    emit(this->*signal)();
  }

  Clock& clock_;
  Scheduler& scheduler_;
  PowerPort& powerPort_;
  Settings& settings_;
  Notifier& notifier_;
  std::function<std::unique_ptr<SignalingPort>(const DeviceIdentity& identity)> makeSignaling_;
  HostSessionFactory makeSession_;
  VirtualDisplayManager* displays_;
  std::function<QFuture<QByteArray>(const PairingCode&)> deriveKey_;

  // published
  SignalingPort::State signaling_ = SignalingPort::State::stopped();
  std::optional<OpenPairing> pairing_;
  QList<PairedViewer> viewers_;
  PairedListFault listFault_ = PairedListFault::None;
  std::optional<ActiveViewer> active_;
  std::optional<QString> lastEvent_;
  std::optional<QString> pairingNotice_;
  std::optional<QDateTime> unreachableSince_;
  bool captureBlocked_ = false;
  bool keepAwake_ = true;

  // fixed
  PowerAssertion power_;
  PowerAssertion displayOn_;
  RoleKeys keys_;
  PairedList<PairedViewer> paired_;
  PairedChanges changes_;
  std::unique_ptr<SignalingPort> client_;  // made with the identity
  bool signalingWanted_ = false;

  // pairing
  std::optional<QByteArray> pairingKey_;
  Duration pairingDeadline_{};  // monotonic: when the open code expires
  Timer pairingTimer_;
  QFuture<QByteArray> keyTask_;
  QPointer<QFutureWatcher<QByteArray>> keyWatcher_;
  QString keyTaskCode_;  // the normalized code keyTask_ derives for
  std::vector<PairRequest> waitingPairRequests_;
  std::optional<PendingAsk> pendingAsk_;
  std::optional<QString> awaitingDecision_;
  QString awaitingFrom_;  // the device of the awaited request
  // While the user is asked about a request for this code, its expiry waits
  // for the answer (as it would behind a modal alert) and runs after it.
  std::optional<PairingCode> approvalCode_;
  bool expiryDeferred_ = false;
  Timer approvalTimer_;
  std::optional<UnsavedPairing> unsaved_;
  Timer saveTimer_;
  std::vector<Timer> inviteAskTimers_;
  QHash<QString, Duration> seenInvites_;

  // sessions
  std::optional<Session> session_;
  QHash<QString, Duration> seenSessions_;
  Timer connectCheck_;
  std::shared_ptr<Completion> closing_;
  int closingCount_ = 0;
  std::optional<QString> mediaPending_;
  bool screenWatch_ = false;
  Timer screenCheck_;

  // shutdown
  Timer shutdownWait_;
  Timer shutdownPause_;

  std::vector<Timer> posted_;
};

}  // namespace qm
