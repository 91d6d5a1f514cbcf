#pragma once

// The road through the application's windows that a person takes, for the
// end-to-end tests and the benchmark: the signal relay and two desktops
// (UserDesk.h) with the application on each. "Studio" is the computer that
// is controlled, "Laptop" the one its owner sits at. Each step says whether
// it worked, and why not with what the windows showed at that moment.

#include "PrivateNetwork.h"
#include "UserDesk.h"
#include "support/TestCa.h"

#include <gtest/gtest.h>

#include <iosfwd>

namespace qm::e2e {

using Step = ::testing::AssertionResult;

// How the two computers reach the relay.
enum class RelayReach {
  // Plain WebSocket on 127.0.0.1, the address given to each run.
  Loopback,
  // As on a network: over TLS, with a certificate from a CA of the test's own
  // that both desktops trust through their system's CA store, the address
  // kept in each program's settings; at wss://localhost...
  Tls,
  // ...or at an address that is not loopback, in a network of the test's own.
  TlsOnANetwork,
};

class AppRoad {
 public:
  AppRoad(QSize hostScreen, QSize viewerScreen, RelayReach reach = RelayReach::Loopback);
  ~AppRoad();

  // Why this machine cannot offer that reach (no right to make namespaces);
  // nothing else is started then. Empty when it can.
  const QString& unavailable() const { return unavailable_; }

  // The relay and both desktops are up.
  Step start();

  // Starts the application on the host's desktop and waits for its tray
  // icon; closes the setup window a first start opens.
  Step launchHost();
  // Starts the application on the viewer's desktop with its window of
  // paired computers.
  Step launchViewer();
  // Opens the tray's panel on that desktop, unless it is open.
  Step openTrayPanel(UserDesk& desk);
  // Closes a popup that holds the pointer and keyboard (Escape), so that the
  // next click reaches the window under it; `inside` is a node in it.
  Step closePopup(UserDesk& desk, const Path& inside);
  // Pairs the two: a code opened in the host's panel, typed in the viewer's
  // pairing sheet, allowed in the host's alert; then each lists the other.
  Step pair();
  // Clicks "Connect" for the host in the viewer's window (when that click
  // was taken: `clickedUs`) and waits for the session window's remote screen
  // (its rectangle: `view`).
  Step connect(QRect* view, qint64* clickedUs = nullptr);
  // Leaves the session through the floating control's panel; the session
  // window closes.
  Step disconnect();
  // Quits through the host menu's "Quit Quillomere" and its confirmation;
  // the application must then end by itself with exit code 0.
  Step quit(UserDesk& desk);

  // Where a pixel of the host's screen shows in the remote screen `view`.
  QPoint onViewer(const QRect& view, QPoint hostPixel) const;

  // Pictures of both screens named after `label`, the windows' trees and
  // every program's output.
  void report(std::ostream& out, const QString& label);

  std::unique_ptr<AgentProcess> relay;
  QUrl relayURL;
  std::unique_ptr<UserDesk> host;
  std::unique_ptr<UserDesk> viewer;

 private:
  UserDesk::Address address() const {
    return reach_ == RelayReach::Loopback ? UserDesk::Address::ForThisRun : UserDesk::Address::Kept;
  }

  QSize hostScreen_;
  RelayReach reach_;
  QString unavailable_;
  // What the programs' command lines go through.
  QStringList appPrefix_;
  std::unique_ptr<test::TestCa> ca_;
  std::unique_ptr<PrivateNetwork> network_;
};

}  // namespace qm::e2e
