#pragma once

// The world of an end-to-end test through the application's windows: the
// signal relay on the loopback interface and two desktops, each a sandbox of
// its own (qm_e2e_desk: Xvfb, window manager, tray, session and
// accessibility bus, key store, home directory) with the application running
// in it. "Studio" is the computer that is controlled, "Laptop" the one its
// owner sits at. Everything is done as a person does it: real X input, and
// what the windows show (accessibility tree, window titles, pixels).

#include "AgentProcess.h"

#include <QJsonArray>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace qm::e2e {

// One step of a path through the windows' accessibility tree: a node of this
// role whose name is `name` ("exact"), starts with it ("prefix"), contains it
// ("contains") or matches it as a regular expression ("regex"); any role
// when `role` is empty. Only nodes on the screen (state "showing") match.
QJsonObject node(const QString& role, const QString& name = {}, const char* match = "exact");
using Path = QJsonArray;

// One desktop and the application on it.
class UserDesk {
 public:
  UserDesk(const QString& computerName, QSize screen);
  ~UserDesk();
  UserDesk(const UserDesk&) = delete;
  UserDesk& operator=(const UserDesk&) = delete;

  const QString& name() const { return name_; }
  // Waits for the desktop to be up.
  bool waitReady();
  // Its X display (":N"), once it is up.
  const QString& display() const { return display_; }
  bool ready() const { return !display_.isEmpty(); }
  AgentProcess& process() { return *process_; }

  // Starts the application with these arguments; false when it did not start.
  bool launch(const QStringList& args, const QUrl& relay);
  qint64 appPid() const { return pid_; }
  // The application ended within `ms`: its exit code, or none (still running,
  // or crashed).
  std::optional<int> waitExit(int ms);

  // The first showing node along `path` within `ms`.
  std::optional<QJsonObject> find(const Path& path, int ms = 20000);
  // No showing node along `path` within `ms`.
  bool gone(const Path& path, int ms = 20000);
  // Finds the node and clicks the middle of it.
  bool clickOn(const Path& path, int ms = 20000);
  // The application's windows as indented text, for a failing test's message.
  QString tree();

  bool click(QPoint p, int button = 1);
  bool keys(const QString& chord);
  bool type(const QString& text);
  // "#rrggbb" of the screen's pixels at these points.
  QStringList colors(const std::vector<QPoint>& points);
  // A picture of the screen (all of it when `r` is empty) under the tests'
  // screenshot folder as <name>.png.
  bool screenshot(const QString& name, QRect r = {});
  // The application's tray icon, once it is there.
  std::optional<QRect> trayIcon(int ms = 20000);
  // The managed windows: title, class, pid and rectangle of each.
  QJsonArray windows();

  // Another program on this desktop (tests/host/support/DesktopPeer.cpp).
  std::unique_ptr<AgentProcess> startPeer(const QStringList& args);

 private:
  std::optional<QJsonObject> call(QJsonObject command, int ms);

  QString name_;
  QSize screen_;
  std::unique_ptr<AgentProcess> process_;
  QString display_;
  qint64 pid_ = 0;
  int nextId_ = 1;
};

// The middle of a node's rectangle.
QPoint centre(const QJsonObject& node);
QRect rect(const QJsonObject& node);

class AppWorld : public ::testing::Test {
 protected:
  static constexpr QSize kHostScreen{1280, 720};
  static constexpr QSize kViewerScreen{1920, 1080};

  void SetUp() override;
  void TearDown() override;

  // --- each step as a person takes it, asserting that it worked
  // Starts the application on the host's desktop and waits for its tray
  // icon; closes the setup window it opens at a first start.
  void launchHost();
  // Starts the application on the viewer's desktop with its window of
  // paired computers.
  void launchViewer();
  // Opens the tray's panel (if not open) on that desktop.
  void openTrayPanel(UserDesk& desk);
  // Closes a popup that holds the pointer and keyboard (Escape), so that the
  // next click reaches the window under it.
  void closePopup(UserDesk& desk, const Path& inside);
  // Pairs the two through their windows: a code opened in the host's panel,
  // typed in the viewer's pairing sheet, allowed in the host's alert; then
  // each lists the other.
  void pairThroughWindows();
  // Connects from the viewer's window until the session window shows a
  // picture; returns the remote screen's rectangle on the viewer's screen.
  QRect connectFromViewer();
  // Where a pixel of the host's screen shows in the remote screen `view`.
  static QPoint onViewer(const QRect& view, QPoint hostPixel);
  // Quits through the host menu's "Quit Quillomere" and its confirmation;
  // the application must then end by itself with exit code 0.
  void quitThroughMenu(UserDesk& desk);

  std::unique_ptr<AgentProcess> relay;
  QUrl relayURL;
  std::unique_ptr<UserDesk> host;
  std::unique_ptr<UserDesk> viewer;
};

}  // namespace qm::e2e
