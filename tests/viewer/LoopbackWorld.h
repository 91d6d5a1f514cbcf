#pragma once

// The viewer service against the real host service, both signed in to the
// signal relay on 127.0.0.1 and joined by real peer links on the loopback
// interface. Only the host's screen is left out: its session is a small one
// that opens the two channels and offers like the real one and, when asked
// to, sends a test picture as its video.

#include "SignalRelay.h"
#include "core/Settings.h"
#include "host/FakePowerPort.h"
#include "host/HostService.h"
#include "viewer/ViewerService.h"

#include <QList>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace qm::test {

class LoopbackHostSession;

struct Host {
  explicit Host(const QUrl& url);
  ~Host();

  // Sends `message` on the current session's "ctl" when it is open.
  bool sendToViewer(const ControlMessage& message);

  QTemporaryDir dir;
  Settings settings;
  MemoryStore store;
  FakePowerPort power;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<HostService> service;
  bool allow = true;
  QStringList asked;
  // Sessions that never offer, from the next one on.
  int stallNext = 0;
  int sessionsMade = 0;
  // Every control message the sessions received, in order.
  std::shared_ptr<QList<ControlMessage>> received = std::make_shared<QList<ControlMessage>>();
  // When set, sessions send the test pattern of this size as their video,
  // turned by `turn` quadrants.
  std::optional<QSize> video;
  std::atomic<int> turn{0};
  std::weak_ptr<LoopbackHostSession> current;
};

struct Viewer {
  Viewer(const QUrl& url, const QString& name, Scheduler* scheduler = nullptr);
  ~Viewer();
  // Pairs by code and waits for the outcome.
  std::optional<ViewerService::PairResult> pair(const QString& code);

  MemoryStore store;
  std::unique_ptr<PeerLinkFactory> links;
  std::unique_ptr<ViewerService> service;
};

// A relay and a host, and viewers added on demand.
class LoopbackWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  Viewer& addViewer(const QString& name, Scheduler* scheduler = nullptr);
  // Opens a code at the host and pairs `viewer` with it.
  PairedHost pairWithHost(Viewer& viewer);

  SignalRelay relay;
  std::unique_ptr<Host> host;
  std::vector<std::unique_ptr<Viewer>> viewers;
};

}  // namespace qm::test
