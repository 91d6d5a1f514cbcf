#pragma once

// One person's desktop in a test or benchmark of the application: a
// qm_e2e_desk in a sandbox of its own (Xvfb, window manager, tray, session and
// accessibility bus, key store, home directory) with the application running
// in it, driven as a person drives it: real X input, and what the windows
// show (accessibility tree, window titles, pixels).

#include "AgentProcess.h"

#include <QColor>
#include <QJsonArray>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace qm::e2e {

// One step of a path through the windows' accessibility tree: a node of this
// role whose name is `name` ("exact"), starts with it ("prefix"), contains it
// ("contains") or matches it as a regular expression ("regex"); any role
// when `role` is empty. Only nodes on the screen (state "showing") match.
QJsonObject node(const QString& role, const QString& name = {}, const char* match = "exact");
// The same step for an enabled node only.
QJsonObject enabled(QJsonObject step);
using Path = QJsonArray;

QRect rect(const QJsonObject& node);
// The middle of a node's rectangle.
QPoint centre(const QJsonObject& node);

class UserDesk {
 public:
  // Starts the desktop; waitReady() waits for it.
  UserDesk(const QString& computerName, QSize screen);
  // Ends the application if it still runs, and the desktop.
  ~UserDesk();
  UserDesk(const UserDesk&) = delete;
  UserDesk& operator=(const UserDesk&) = delete;

  bool waitReady();
  const QString& name() const { return name_; }
  QSize screen() const { return screen_; }
  // Its X display (":N"), once it is up.
  const QString& display() const { return display_; }
  bool ready() const { return !display_.isEmpty(); }
  AgentProcess& process() { return *process_; }

  // How the application is told the relay's address: for this run (the
  // environment), or kept in its settings as its owner sets it.
  enum class Address { ForThisRun, Kept };
  // Starts the application with these arguments, its command line going
  // through `prefix` (such as one that enters a network, or that changes
  // what the system's CA store holds); false when it did not start.
  bool launch(const QStringList& args, const QUrl& relay, Address how = Address::ForThisRun,
              const QStringList& prefix = {});
  // A variable of the application's environment from its next launch on.
  void setAppEnvironment(const QString& name, const QString& value) { appEnvironment_.insert(name, value); }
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
  // The application's windows as indented text, for a failure's account.
  QString tree();

  // Real input; each returns once the X server has taken it. The time it
  // did so goes to `sentUs` (monotonic microseconds) when given. Keys are
  // for the window at `into`, and go out once it holds the keyboard; false
  // when it never does.
  bool click(QPoint p, int button = 1, qint64* sentUs = nullptr);
  bool keys(const QString& chord, QPoint into, qint64* sentUs = nullptr);
  bool type(const QString& text, QPoint into);

  // "#rrggbb" of the screen's pixels at these points.
  QStringList colors(const std::vector<QPoint>& points);
  // The screen comes to show colours near `expected` at `points` (each
  // channel within `tolerance`) within `ms`: when it first did (monotonic
  // microseconds), or none. The last colours seen go to `seen`.
  std::optional<qint64> waitColors(const std::vector<QPoint>& points, const std::vector<QColor>& expected,
                                   int ms, QStringList* seen = nullptr, int tolerance = 48);
  // A pixel at `points` comes to differ from what it shows when this is
  // called; when it first did, or none.
  std::optional<qint64> waitChange(const std::vector<QPoint>& points, int ms);

  // Input and what it shows: when the X server took it and when the screen
  // first showed `expected` at `points` (or, with no colours expected, a
  // change there), all in monotonic microseconds.
  // `priorUs`: the pixel sample before the one that saw it (the picture
  // came between the two), or 0.
  struct Seen {
    qint64 sentUs = 0;
    qint64 seenUs = 0;
    qint64 priorUs = 0;
  };
  std::optional<Seen> clickUntil(QPoint p, const std::vector<QPoint>& points,
                                 const std::vector<QColor>& expected, int ms);
  std::optional<Seen> keysUntil(const QString& chord, QPoint into, const std::vector<QPoint>& points,
                                const std::vector<QColor>& expected, int ms);

  // How often the picture in `r` changed in `ms` milliseconds.
  std::optional<int> countChanges(const QRect& r, int ms);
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
  std::optional<Seen> inputUntil(QJsonObject command, const std::vector<QPoint>& points,
                                 const std::vector<QColor>& expected, int ms);

  QString name_;
  QSize screen_;
  std::unique_ptr<AgentProcess> process_;
  QString display_;
  qint64 pid_ = 0;
  int nextId_ = 1;
  QJsonObject appEnvironment_;
};

}  // namespace qm::e2e
