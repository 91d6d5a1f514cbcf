// The host side of the end-to-end agent: a HostService wired the way the
// application wires it, reporting its published state as lines.
#include "AgentIo.h"
#include "Agents.h"
#include "core/AppConfig.h"
#include "core/KeyVault.h"
#include "core/Log.h"
#include "core/SignalingClientPort.h"
#include "host/HostService.h"
#include "host/UnsharedDesktop.h"
#include "host/VirtualDisplayManager.h"
#include "platform/Allocator.h"
#include "platform/dbus/ComputerName.h"
#include "platform/dbus/DBusNotifier.h"
#include "platform/dbus/DBusPowerPort.h"
#include "platform/desktop/SessionType.h"
#include "platform/secret/KeychainStore.h"
#include "platform/webrtc/WebRtc.h"
#include "platform/x11/X11DisplayBackend.h"
#include "platform/x11/X11HostDesktop.h"
#include "platform/x11/X11UserActivity.h"
#include "platform/x11/XConnection.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonArray>
#include <QTimer>

#include <cstdlib>

namespace qm::e2e {
namespace {

// An absent text becomes JSON null, so a reader can tell "cleared" from an empty string.
QJsonValue orNull(const std::optional<QString>& s) {
  return s ? QJsonValue(*s) : QJsonValue();
}

// run() builds the parts, blocks in the event loop and takes them down again. In between, commands
// from stdin act on service_, and its signals, connected in observe(), become the reports.
class HostAgent {
 public:
  explicit HostAgent(const AgentOptions& options) : options_(options) {}

  int run() {
    keys_ = std::make_unique<KeyVault>(makeKeychainStore(), KeyVault::applicationAccounts());
    reportKeyStore(*keys_);
    // The argument means loopback alone, hence the negation.
    links_ = makeWebRtcLinkFactory(!options_.network);
    desktop_ = x11::X11HostDesktop::open();
    if (!desktop_) {
      emitEvent("fatal", {{"text", "no X display"}});
      return 2;
    }
    // As the application does: a Wayland session cannot be shared.
    const bool shareable = desktop::sessionType() == desktop::SessionType::X11;
    // Must come before VirtualDisplayManager::shared() is used for the Deps below, which happens
    // under the same condition.
    if (shareable) VirtualDisplayManager::installShared(desktop_->displays());
    activityConnection_ = x11::XConnection::open();
    power_ = std::make_unique<dbus::DBusPowerPort>(QDBusConnection::systemBus(),
                                                   QDBusConnection::sessionBus(), applicationId(), [this] {
                                                     if (activityConnection_)
                                                       x11::declareUserActivity(*activityConnection_);
                                                   });
    notifier_ = std::make_unique<dbus::DBusNotifier>(QDBusConnection::sessionBus(), applicationId());

    HostService::Deps deps;
    deps.settings = &settings_;
    deps.power = power_.get();
    deps.notifier = notifier_.get();
    const QString name = options_.name.isEmpty() ? dbus::computerName() : options_.name;
    // Name and address are copied into the closure, which runs once there is an identity. The
    // address is resolved here, so a later change of the settings does not reach this agent.
    deps.makeSignaling = [name,
                          address = SignalingAddress::resolve(settings_)](const DeviceIdentity& identity) {
      return makeSignalingPort(address, identity, DeviceIdentity::Role::Host, name,
                               QString::fromLatin1(SignalingClient::kPlatform));
    };
    if (shareable) {
      deps.makeSession = makeHostSessionFactory(desktop_->sessionEnv(*links_));
      deps.displays = &VirtualDisplayManager::shared();
    } else {
      deps.makeSession = makeHostSessionFactory(unsharedSessionEnv(desktop_->sessionEnv(*links_)));
    }
    deps.keyStore = keys_.get();
    service_ = std::make_unique<HostService>(keys_->items(), deps);
    // With the policy "allow" or "deny" the answer is given at once. Any other value, say "ask",
    // keeps the decision in pendingDecision_ until a "decide" command answers it.
    service_->approvePairing = [this](const HostService::PairApproval& approval,
                                      HostService::Decision decide) {
      emitEvent("approval", {{"name", approval.name}, {"platform", approval.platform}});
      if (policy_ == "allow") {
        decide(true);
      } else if (policy_ == "deny") {
        decide(false);
      } else {
        pendingDecision_ = std::move(decide);
      }
    };
    // Dropping the held decision makes a "decide" that arrives too late do nothing.
    service_->cancelApproval = [this] {
      pendingDecision_ = nullptr;
      emitEvent("approvalCancelled");
    };
    // Connected before signaling starts, so that its first state changes are reported.
    observe();
    service_->startSignaling();

    QObject anchor;
    readCommands(
        &anchor, [this](const QJsonObject& c) { command(c); }, [this] { quit(); });
    const int rc = QCoreApplication::exec();
    // The service goes first: its Deps point into the key vault, the links and the desktop.
    service_.reset();
    keys_.reset();
    // Sessions still closing hold the desktop's ports and the links.
    if (!HostSession::drain(std::chrono::seconds(10))) std::_Exit(rc);
    // Reached only when every session has drained; otherwise the process has already left through
    // _Exit, which runs no destructors under sessions still in use. The links go before WebRTC
    // itself is shut down.
    links_.reset();
    shutdownWebRtc();
    return rc;
  }

 private:
  // Each report carries the whole current value, not a difference, so a reader need only keep the
  // latest of each kind. The lambdas hold the service as a plain pointer, which is valid whenever
  // they run because the service is the sender.
  void observe() {
    HostService* s = service_.get();
    QObject::connect(s, &HostService::signalingChanged, [s] {
      emitEvent("signaling", {{"state", stateText(s->signaling())}});
    });
    QObject::connect(s, &HostService::pairingChanged, [s] {
      emitEvent("pairing",
                {{"code", s->pairing() ? QJsonValue(s->pairing()->code.display()) : QJsonValue()}});
    });
    QObject::connect(s, &HostService::viewersChanged, [s] {
      QJsonArray list;
      for (const PairedViewer& v : s->viewers())
        list.append(QJsonObject{{"id", v.id}, {"name", v.name}, {"platform", v.platform}});
      emitEvent("viewers", {{"viewers", list}});
    });
    QObject::connect(s, &HostService::activeChanged, [s] {
      // Stays null, and is reported so, when no session is active.
      QJsonValue active;
      if (const auto& a = s->active())
        active = QJsonObject{{"session", a->session}, {"viewer", a->viewerID}, {"connected", a->connected}};
      emitEvent("active", {{"active", active}});
    });
    QObject::connect(s, &HostService::lastEventChanged, [s] {
      emitEvent("lastEvent", {{"text", orNull(s->lastEvent())}});
    });
    QObject::connect(s, &HostService::pairingNoticeChanged, [s] {
      emitEvent("pairingNotice", {{"text", orNull(s->pairingNotice())}});
    });
    QObject::connect(s, &HostService::captureBlockedChanged, [s] {
      emitEvent("captureBlocked", {{"blocked", s->captureBlocked()}});
    });
    // Once the key store has given them: the identity, and the paired
    // viewers read with it.
    auto started = [s] {
      // The viewers are reported by raising the service's own signal, which the connection made
      // above turns into a "viewers" line; that connection must therefore exist first.
      emitEvent("started", {{"role", "host"}, {"id", s->identity()->deviceID()}});
      emit s->viewersChanged();
    };
    // The identity may be there already, in which case waiting for identityChanged could leave
    // "started" unsent.
    if (s->identity())
      started();
    else
      QObject::connect(s, &HostService::identityChanged, started);
  }

  // Most commands have no direct reply: their effect shows in the reports of observe(). "state"
  // answers with a snapshot, and an unknown command with an error.
  void command(const QJsonObject& c) {
    const QString cmd = c.value("cmd").toString();
    if (cmd == "openPairing") {
      service_->openPairing();
    } else if (cmd == "closePairing") {
      service_->closePairing(QStringLiteral("closed"));
    } else if (cmd == "policy") {
      policy_ = c.value("approve").toString();
    } else if (cmd == "decide") {
      // The held decision is emptied before it is called, so one approval is answered at most
      // once. A missing "allow" reads as false and denies.
      if (auto decide = std::exchange(pendingDecision_, nullptr)) decide(c.value("allow").toBool());
    } else if (cmd == "forget") {
      service_->forget(c.value("viewer").toString());
    } else if (cmd == "endSession") {
      service_->endSession(true);
    } else if (cmd == "unlock") {
      keys_->unlock();
    } else if (cmd == "state") {
      QJsonArray viewers;
      for (const PairedViewer& v : service_->viewers()) viewers.append(v.id);
      emitEvent("state",
                {{"signaling", stateText(service_->signaling())},
                 {"id", service_->identity() ? QJsonValue(service_->identity()->deviceID()) : QJsonValue()},
                 {"viewers", viewers},
                 {"active", service_->active() ? QJsonValue(service_->active()->session) : QJsonValue()},
                 {"closing", service_->closingCount()},
                 {"mallocArenas", mallocArenaCount()}});
    } else if (cmd == "quit") {
      quit();
    } else {
      emitEvent("error", {{"text", "unknown command " + cmd}});
    }
  }

  // As the application quits: the session's teardown first, bounded.
  void quit() {
    // A "quit" command is often followed by the end of stdin, which also leads here; only the
    // first may start the shutdown.
    if (quitting_) return;
    quitting_ = true;
    // The event loop keeps running during the shutdown and ends only in this callback, after
    // "stopped" has been written.
    service_->shutdown(8.0, [] {
      emitEvent("stopped");
      QCoreApplication::quit();
    });
  }

  // Members are destroyed in reverse order, so service_ goes before everything its Deps point to.
  // Keep it declared after them.
  const AgentOptions options_;
  Settings settings_;
  std::unique_ptr<KeyVault> keys_;
  std::unique_ptr<PeerLinkFactory> links_;
  std::unique_ptr<x11::X11HostDesktop> desktop_;
  // Declared before power_, whose callback uses it, so it outlives the power port.
  std::unique_ptr<x11::XConnection> activityConnection_;
  std::unique_ptr<PowerPort> power_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<HostService> service_;
  QString policy_ = QStringLiteral("allow");
  // Empty unless an approval waits for a "decide" command.
  HostService::Decision pendingDecision_;
  bool quitting_ = false;
};

}  // namespace

int runHost(const AgentOptions& options) {
  // As the program's start-up does, both settings: the memory benchmarks
  // measure the host here. Without the shared arenas the agent's threads
  // (the encoder's four among them) each kept freed memory in an arena of
  // their own, which the program never does.
  shareMallocArenas();
  returnLargeBlocksToTheSystem();
  // The agent is a temporary: the desktop, power port and notifier, which run() does not reset,
  // are destroyed once it has returned.
  return HostAgent(options).run();
}

}  // namespace qm::e2e
