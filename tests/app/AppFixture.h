/*
 * Builds an application delegate for a test and keeps hold of all that it touches. A test sets the
 * fixture's fields, then calls launch(), which calls make() if there is no delegate yet; make()
 * passes pointers to the fields, and factories that capture the fixture, to the delegate. From
 * then on control runs backwards: the delegate calls the factories, which store callbacks and raw
 * pointers in the fixture for the test to use. Time moves through the one virtual clock that host,
 * viewer and delegate share.
 */
#pragma once

// The application delegate over services with faked ports, fake windows that
// record what was made and shown, a fake pairing question and virtual time.

#include "FakePresenter.h"
#include "app/AppDelegate.h"
#include "app/LaunchPolicy.h"
#include "core/DeviceIdentity.h"
#include "core/KeyVault.h"
#include "core/PairedList.h"
#include "core/SecretStore.h"
#include "core/Settings.h"
#include "host/FakePowerPort.h"
#include "host/PermissionProbe.h"
#include "host/ui/HostWindowFakes.h"
#include "support/FakeSignaling.h"
#include "support/VirtualTime.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QFuture>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace qm::test {

class NullNotifier final : public Notifier {
 public:
  void notify(const QString&, const QString&) override {}
};

class FakeSessionWindow final : public app::SessionWindow {
 public:
  explicit FakeSessionWindow(PairedHost host) : host(std::move(host)) {
    widget.setObjectName("session-window");
  }
  QWidget* window() const override { return const_cast<QWidget*>(&widget); }
  void show() override { widget.show(); }
  // The count and the hiding come before the signal, so a slot on closed() already sees the new
  // state. A second call emits again.
  void close() override {
    ++closes;
    widget.hide();
    emit closed();
  }
  PairedHost host;
  QWidget widget;
  int closes = 0;
};

class FakeHomeWindow final : public app::HomeWindow {
 public:
  FakeHomeWindow() { widget.setObjectName("home-window"); }
  QWidget* window() const override { return const_cast<QWidget*>(&widget); }
  // Counts calls, not changes of visibility: showing a visible window again still adds one, and
  // only the latest retries value is kept.
  void show(int retries) override {
    ++shows;
    lastRetries = retries;
    widget.show();
  }
  QWidget widget;
  int shows = 0;
  int lastRetries = 0;
};

// What the delegate made through its window makers.
struct MadeWindows {
  int viewerContents = 0;
  int setupContents = 0;
  int homes = 0;
  std::function<void(const PairedHost&)> onConnect;
  std::function<void()> setupDone;
  std::function<void()> relaunch;
  app::HostMenuActions homeActions;
  FakeHomeWindow* home = nullptr;
  // An entry turns null when its window is deleted but stays in the list, so the size is the
  // number of sessions ever made.
  std::vector<QPointer<FakeSessionWindow>> sessions;

  // The makers capture this object's address, so it must stay in place and outlive them.
  app::AppWindows makers() {
    app::AppWindows w;
    w.viewerContent = [this](ViewerService&, std::function<void(const PairedHost&)> onConnect) {
      ++viewerContents;
      // The parameter hides the field of the same name, hence the explicit this.
      this->onConnect = std::move(onConnect);
      return new QWidget;
    };
    w.session = [this](ViewerService&, const PairedHost& host, Settings&) {
      auto* s = new FakeSessionWindow(host);
      sessions.push_back(s);
      return s;
    };
    w.setupContent = [this](HostService&, std::function<void()> done, std::function<void()> relaunch) {
      ++setupContents;
      setupDone = std::move(done);
      this->relaunch = std::move(relaunch);
      return new QWidget;
    };
    w.home = [this](HostService&, const app::HostMenuActions& actions) {
      ++homes;
      homeActions = actions;
      home = new FakeHomeWindow;
      return home;
    };
    return w;
  }
};

// Settings, key store, ports and windows of one application; make() builds
// the delegate (the host service reads its identity and paired viewers then).
class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : settings(dir.filePath("settings.conf")) {}
  // A derived fixture's own members are already gone here, so the delegate must not need them
  // while it is destroyed.
  ~AppFixture() override { delegate.reset(); }

  // A viewer paired with this host before the program starts.
  void pairViewer(const QString& name = "Phone") {
    // Writes to `store`, which the delegate reads only when no vault is set.
    PairedList<PairedViewer> list(store);
    PairedViewer v;
    const DeviceIdentity id = DeviceIdentity::generate();
    v.id = id.deviceID();
    v.publicKey = id.publicKeyBase64();
    v.name = name;
    v.platform = "iOS";
    list.upsert(v);
  }

  void make() {
    app::AppDelegate::Deps deps;
    deps.settings = &settings;
    // Both branches need one pointer type, hence the cast to the base.
    deps.store = vault ? &vault->items() : static_cast<SecretStore*>(&store);
    deps.host.keyStore = vault.get();
    deps.viewer.keyStore = vault.get();
    deps.permissions = &permissions;
    deps.clock = &time;
    deps.scheduler = &time;
    deps.host.power = &power;
    deps.host.notifier = &notifier;
    // The key is computed within the call and the future is already finished, so no test waits for
    // another thread.
    deps.host.deriveKey = [](const PairingCode& code) { return QtFuture::makeReadyFuture(code.key(2)); };
    deps.host.makeSignaling = [this](const DeviceIdentity&) {
      auto s = std::make_unique<FakeSignaling>();
      // Taken before ownership moves to the caller; a later call overwrites it.
      hostSignaling = s.get();
      return s;
    };
    deps.viewer.clock = &time;
    deps.viewer.scheduler = &time;
    deps.viewer.makeSignaling = [this](const DeviceIdentity&, const QString& name, const QString&) {
      auto s = std::make_unique<FakeSignaling>();
      s->name = name;
      viewerSignaling = s.get();
      return s;
    };
    deps.platform = "Linux";
    deps.deviceName = "Desk";
    // Read at each call, so a test can change uptime after make(); underTestRunner and offerMove
    // are copied here and later changes have no effect.
    deps.uptime = [this] { return uptime; };
    deps.underTestRunner = underTestRunner;
    deps.windows = programWindows ? *programWindows : windows.makers();
    deps.approvals = &presenter;
    deps.finish = [this] { ++finishes; };
    deps.offerMove = offerMove;
    deps.relaunch = [this] { ++relaunches; };
    // On a repeated make() the new delegate is built before the old one is destroyed.
    delegate = std::make_unique<app::AppDelegate>(std::move(deps));
  }
  void launch(const QStringList& args = {}) {
    if (!delegate) make();
    // The program name goes first, as in a real command line: one argument gives a list of two.
    delegate->launch(QStringList{"quillomere"} + args);
  }

  static bool visible(const QWidget* w) { return w && w->isVisible(); }
  bool homeVisible() const { return windows.home && windows.home->widget.isVisible(); }

  QTemporaryDir dir;
  Settings settings;
  MemoryStore store;
  FakePermissions permissions;
  FakePowerPort power;
  NullNotifier notifier;
  VirtualTime time;
  FakePresenter presenter;
  MadeWindows windows;
  // The program's own windows in place of the fakes, when set before make().
  std::optional<app::AppWindows> programWindows;
  double uptime = 3600;
  bool underTestRunner = false;
  std::function<bool()> offerMove;
  int finishes = 0;
  int relaunches = 0;
  FakeSignaling* hostSignaling = nullptr;
  FakeSignaling* viewerSignaling = nullptr;
  // The key store when a test gives one (else `store`), over a store the
  // test drives (which the vault must not outlive).
  std::unique_ptr<SecretStore> keyStore;
  // Declared after keyStore, so it is destroyed before it.
  std::unique_ptr<KeyVault> vault;
  std::unique_ptr<app::AppDelegate> delegate;
};

}  // namespace qm::test
