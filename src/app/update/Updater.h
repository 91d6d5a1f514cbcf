#pragma once

#include "app/update/AppFolder.h"
#include "app/update/FolderOps.h"
#include "app/update/UpdateFeed.h"
#include "app/update/UpdateSettings.h"
#include "core/Clock.h"

#include <QCryptographicHash>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace qm::app {

// Keeps an application folder up to date from a signed feed. Checks at start
// and once a day (and when asked), downloads a newer release next to the
// folder, checks its size, digest and signature, unpacks it into a sibling
// folder and then hands over the installation: an action that swaps the two
// folders in one step and starts the new program after this process. The
// application runs that action when it chooses. A program without an
// application folder, or with one this user cannot change (a system
// install), is never updated in place. Main thread.
class Updater : public QObject {
  Q_OBJECT
 public:
  struct State {
    enum class Kind { idle, checking, upToDate, available, downloading, ready, failed, systemInstall };
    Kind kind = Kind::idle;
    QString version;  // upToDate: the running one; available, downloading, ready: the new one
    qint64 received = 0;
    qint64 total = 0;  // downloading: bytes so far and in all
    QString reason;    // failed
  };

  struct Deps {
    FolderOps* ops = nullptr;        // required
    Scheduler* scheduler = nullptr;  // null: the real one
    // Starts the program at the path after this process (Relauncher::start).
    std::function<bool(const QString& program)> startRelaunch;
    // The application's ordinary quit path.
    std::function<void()> quit;
  };

  static constexpr Duration kFirstCheck = std::chrono::seconds(10);
  static constexpr Duration kCheckInterval = std::chrono::hours(24);
  static constexpr int kTransferTimeoutMs = 60'000;

  Updater(std::optional<AppFolder> folder, QString currentVersion, UpdateSource source, Deps deps,
          QObject* parent = nullptr);
  ~Updater() override;

  const State& state() const { return state_; }

  // Starts the schedule of checks; one that finds a newer release downloads
  // it and hands over its installation by itself.
  void start();
  // A check the user asked for: stops at "available" for the user to decide.
  // While a check, a download or an installation is under way, nothing new
  // starts: the state already says what goes on.
  void checkNow();
  // Downloads the release that a check found.
  void download();

  // Nothing in a folder's parent that an earlier run left behind (a staging
  // folder, a half download, the folder replaced by the last update).
  void removeLeftovers();

 signals:
  void stateChanged();
  // A checked, unpacked update waits; running `install` puts it in place and
  // starts it after this process, which then quits.
  void readyToInstall(std::function<void()> install);
  // An installation has put the update in place and started the program
  // again after this process, which quits next.
  void willRelaunch();

 private:
  void check(bool interactive);
  void setState(State state);
  void fail(const QString& reason);
  void feedArrived(QNetworkReply* reply);
  void archiveArrived(QNetworkReply* reply);
  void unpacked(const QString& error);
  void install();
  QNetworkReply* get(const QUrl& url);
  void dropDownload();
  QString stagingPrefix() const;

  std::optional<AppFolder> folder_;
  QString currentVersion_;
  UpdateSource source_;
  Deps deps_;
  Scheduler& scheduler_;
  std::unique_ptr<QNetworkAccessManager> network_;
  Timer schedule_;
  State state_;
  bool interactive_ = false;
  bool updatable_ = false;

  std::optional<feed::Release> release_;
  QPointer<QNetworkReply> reply_;
  QString replyError_;  // why we ended the reply ourselves
  int downloadFd_ = -1;
  QString downloadPath_;
  QString stagingPath_;
  std::unique_ptr<QCryptographicHash> hash_;
  qint64 received_ = 0;
};

}  // namespace qm::app
