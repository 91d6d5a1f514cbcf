#pragma once

// The world of an end-to-end test: the signal relay, a host agent and a
// viewer agent, each a process of its own with its own key store and
// settings (its own XDG directories under the test's temporary folder), all
// on the loopback interface, plus programs on the host's desktop. The test's
// own Xvfb is the host's screen; its output is set to kScreen so that the
// stream stays small.

#include "AgentProcess.h"
#include "WireForms.h"

#include <QColor>
#include <QJsonArray>
#include <QPointF>
#include <QSize>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace qm::test {
class XvfbScreen;
}

namespace qm::e2e {

inline bool isEvent(const QJsonObject& o, const char* key, const QJsonValue& value) {
  return o.value(QLatin1String(key)) == value;
}

// A device agent and the id it reported at start.
struct Device {
  std::unique_ptr<AgentProcess> process;
  QString id;
  AgentProcess* operator->() const { return process.get(); }
};

class E2eWorld : public ::testing::Test {
 protected:
  static constexpr QSize kScreen{1280, 720};

  E2eWorld();
  ~E2eWorld() override;
  void SetUp() override;
  void TearDown() override;

  // --- relay
  void startRelay(quint16 port = 0);
  void killRelay();
  // The same address again, once the old port can be bound.
  void restartRelay();

  // Fails the case when a program has ended badly (AgentProcess::fault): not
  // when it runs still, nor when the case killed it.
  static void expectEndedWell(AgentProcess* p);

  // --- devices. `extra` overrides the environment of the process. A device
  // has started once its key store gave it its identity; without
  // `waitStarted` that is left to the test (waitStarted()).
  Device startDevice(const QString& role, const QString& name, const QString& home,
                     const QProcessEnvironment& extra = {}, bool waitStarted = true);
  // A device started again must have ended well before (see TearDown).
  void startHost(const QProcessEnvironment& extra = {}, bool waitStarted = true) {
    expectEndedWell(host.process.get());
    host = startDevice("host", "Studio", "host", extra, waitStarted);
  }
  static bool waitStarted(Device& d, int ms = AgentProcess::kWaitMs);
  void startViewer(const QProcessEnvironment& extra = {}) {
    expectEndedWell(viewer.process.get());
    viewer = startDevice("viewer", "Laptop", "viewer", extra);
  }
  // The device's latest signaling state comes to be `state` ("ready",
  // "connecting" or "stopped").
  static bool signalingIs(const Device& d, const char* state, int ms = AgentProcess::kWaitMs);
  static bool signedIn(const Device& d, int ms = AgentProcess::kWaitMs) {
    return signalingIs(d, "ready", ms);
  }
  // The viewer's latest "hosts" report comes to show `hostID` as `status`
  // ("online", "offline" or "checking").
  static bool hostIs(const Device& viewer, const QString& hostID, const QString& status,
                     int ms = AgentProcess::kWaitMs);

  // How long a pairing answer may take at most: both devices derive a
  // 600,000-round key from the code, which on a loaded machine takes tens
  // of seconds.
  static constexpr int kPairingMs = 60000;
  // Opens a code at the host and pairs the viewer with it (the host's policy
  // allows); the host's id as the viewer stored it.
  QString pair();
  // Connects the viewer to the paired host until the phase is connected and
  // the host's display list has come over "ctl".
  bool connect(const QString& hostID);
  // Starts both devices, pairs them and connects; the host's id.
  QString connectPaired();
  // The viewer's latest connection phase and its text.
  QString phase() const;
  QString phaseText() const;
  // The viewer's "sent" report for a data-channel message in its wire form.
  bool sendFromViewer(const QJsonObject& wire);

  // Normalised position of a screen pixel on the shared display (the whole
  // screen).
  static QJsonArray at(QPointF p);
  // Waits for a decoded frame whose probes show `colors`, in order, each
  // within a tolerance.
  std::optional<QJsonObject> waitColors(const std::vector<QColor>& colors, int ms = AgentProcess::kWaitMs);
  // The viewer clicks the left button at a screen pixel, or taps a key.
  bool clickAt(QPointF p);
  bool tap(int keyCode);

  // A program on the host's desktop (tests/host/support/DesktopPeer.cpp).
  std::unique_ptr<AgentProcess> startDesktopPeer(const QStringList& args);

  // A key store or settings directory of one device.
  QString dir(const QString& home, const QString& what) const;

  // Whether the host's latest key store report is `state`, with the keyring's
  // prompt up or not (waits for it).
  bool keyStoreIs(const char* state, bool prompting);
  // A viewer's environment without a session bus, so its keys go to files.
  QProcessEnvironment noBus() const;

  QTemporaryDir root;
  std::unique_ptr<test::XvfbScreen> screen;
  std::unique_ptr<AgentProcess> relay;
  QUrl relayURL;
  quint16 relayPort = 0;
  Device host;
  Device viewer;
};

}  // namespace qm::e2e
