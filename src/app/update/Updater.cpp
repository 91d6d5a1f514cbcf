/*
 * Takes an update from the feed to a restarted program, one asynchronous step after another.
 * check() fetches the feed, feedArrived() compares versions, download() streams the archive to
 * disk, archiveArrived() verifies it and has it unpacked on another thread, and unpacked() hands
 * out the action that runs install(). state_ tells which step is under way and guards the entry
 * points, so steps do not overlap. release_, the two paths and the hash carry data between steps;
 * errors go through fail().
 */
#include "app/update/Updater.h"

#include "app/update/ArchiveUnpacker.h"
#include "core/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qm::app {
namespace {

using Kind = Updater::State::Kind;

Updater::State stateOf(Kind kind, QString version = {}, qint64 received = 0, qint64 total = 0) {
  Updater::State state;
  state.kind = kind;
  state.version = std::move(version);
  state.received = received;
  state.total = total;
  return state;
}

}  // namespace

Updater::Updater(std::optional<AppFolder> folder, QString currentVersion, UpdateSource source, Deps deps,
                 QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      currentVersion_(std::move(currentVersion)),
      source_(std::move(source)),
      deps_(std::move(deps)),
      scheduler_(deps_.scheduler ? *deps_.scheduler : Scheduler::system()),
      network_(std::make_unique<QNetworkAccessManager>()) {
  // The swap renames entries of the folder's parent and replaces the folder.
  updatable_ = folder_ && deps_.ops->writable(folder_->path) && deps_.ops->writable(folder_->parentPath());
  // Decided once: from here on start() does nothing and checkNow() only repeats this state.
  if (!updatable_) state_.kind = Kind::systemInstall;
}

Updater::~Updater() {
  if (reply_) {
    // abort() emits finished, so without disconnecting first it would run feedArrived() or
    // archiveArrived() during destruction.
    reply_->disconnect(this);
    reply_->abort();
  }
  dropDownload();
}

void Updater::start() {
  if (!updatable_ || !source_.enabled()) return;
  removeLeftovers();
  // A tick is skipped while release_ is in use, because check() resets it. After a failure the
  // next tick tries again.
  schedule_ = scheduler_.every(kFirstCheck, kCheckInterval, [this] {
    if (state_.kind == Kind::checking || state_.kind == Kind::downloading || state_.kind == Kind::ready)
      return;
    check(false);
  });
}

void Updater::checkNow() {
  if (!updatable_) {
    // The state is unchanged, but whoever shows it gets an answer to the request.
    emit stateChanged();
    return;
  }
  if (!source_.enabled()) {
    fail(source_.problem.isEmpty() ? tr("Updates are off: no update feed is set.") : source_.problem);
    return;
  }
  if (state_.kind == Kind::checking) {
    // The user joins the check already running: feedArrived() will now stop at "available" instead
    // of downloading by itself.
    interactive_ = true;
    return;
  }
  if (state_.kind == Kind::downloading || state_.kind == Kind::ready) {
    emit stateChanged();
    return;
  }
  check(true);
}

void Updater::check(bool interactive) {
  interactive_ = interactive;
  release_.reset();
  setState(stateOf(Kind::checking));
  QNetworkReply* reply = get(source_.feed);
  // Shared by both lambdas below, so the buffer lives as long as their connections.
  auto bytes = std::make_shared<QByteArray>();
  connect(reply, &QNetworkReply::readyRead, this, [this, reply, bytes] {
    bytes->append(reply->readAll());
    // 65536 bytes still pass, one more ends the reply. The reason is stored before abort(), whose
    // finished signal leads to feedArrived(), where it is read.
    if (bytes->size() > feed::kMaxFeedBytes) {
      replyError_ = tr("The update information could not be read.");
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply, bytes] {
    // After abort() the reply is closed and cannot be read.
    if (reply->isOpen()) bytes->append(reply->readAll());
    reply->setProperty("feed", *bytes);
    feedArrived(reply);
  });
}

QNetworkReply* Updater::get(const QUrl& url) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  // Limits a stall, not the whole transfer: a slow download may take longer than this while bytes
  // keep coming.
  request.setTransferTimeout(kTransferTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  // The reason belongs to one request; an old one left here would fail the new reply.
  replyError_.clear();
  QNetworkReply* reply = network_->get(request);
  reply_ = reply;
  // A redirect must keep to the same rule as the first address.
  connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& to) {
    if (QString error = feed::checkAddress(to); !error.isEmpty()) {
      replyError_ = error;
      reply->abort();
      return;
    }
    // Under UserVerifiedRedirectPolicy Qt follows a redirect only after this signal.
    emit reply->redirectAllowed();
  });
  return reply;
}

void Updater::feedArrived(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply != reply_) return;
  reply_ = nullptr;
  // Our own reason comes first: after abort() the reply itself reports just a cancelled operation.
  if (!replyError_.isEmpty()) return fail(replyError_);
  if (reply->error() != QNetworkReply::NoError)
    return fail(tr("The update server could not be reached: %1").arg(reply->errorString()));
  // reply->url() is the address after any redirects, so that is the one passed on as the feed's
  // address.
  auto result = feed::read(reply->property("feed").toByteArray(), source_.publicKey, reply->url());
  if (auto* error = std::get_if<QString>(&result)) return fail(*error);
  feed::Release release = std::get<feed::Release>(std::move(result));
  const auto current = Version::parse(currentVersion_);
  // Only a newer release is ever taken: an older or equal one means this
  // copy is up to date, whatever the feed says.
  if (current && release.version <= *current) {
    // Running 0.2.0 with 0.2.0 in the feed ends here, and the state names the running version.
    setState(stateOf(Kind::upToDate, currentVersion_));
    return;
  }
  log::host("update available: " + release.version.text());
  release_ = std::move(release);
  setState(stateOf(Kind::available, release_->version.text()));
  if (!interactive_) download();
}

void Updater::download() {
  if (!release_ || state_.kind != Kind::available) return;
  const feed::Release& release = *release_;
  // When the free space is unknown, the download goes ahead and a full disk shows up as a write
  // error.
  if (const auto free = deps_.ops->freeBytes(folder_->parentPath()); free && *free < release.size)
    return fail(diskError(ENOSPC, {}));
  // A sibling of the application folder, because install() swaps the two in place.
  stagingPath_ = freshSibling(folder_->path, QStringLiteral("update"));
  downloadPath_ = stagingPath_ + QStringLiteral(".download");
  // O_EXCL refuses a name that already exists, so no other file is overwritten.
  downloadFd_ =
      ::open(QFile::encodeName(downloadPath_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (downloadFd_ < 0) return fail(diskError(errno, tr("The update could not be saved: %1")));
  hash_ = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
  received_ = 0;
  setState(stateOf(Kind::downloading, release.version.text(), 0, release.size));

  QNetworkReply* reply = get(release.archive);
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    if (reply != reply_ || downloadFd_ < 0) return;
    const QByteArray data = reply->readAll();
    // With a size of 1000 and 900 received, a chunk of 101 bytes is refused before it is written.
    // Too few bytes are left for checkArchive() to find.
    if (received_ + data.size() > release_->size) {
      replyError_ = tr("The downloaded update is damaged.");
      reply->abort();
      return;
    }
    // write() may take only part of the data, so the loop goes on from `done`.
    for (qsizetype done = 0; done < data.size();) {
      const ssize_t n = ::write(downloadFd_, data.constData() + done, size_t(data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        replyError_ = diskError(errno, tr("The update could not be saved: %1"));
        reply->abort();
        // Leave at once: abort() can already have run archiveArrived(), which closes the
        // descriptor.
        return;
      }
      done += n;
    }
    // Only after the whole chunk is written, so hash_ and received_ describe what is in the file.
    hash_->addData(data);
    received_ += data.size();
    setState(stateOf(Kind::downloading, release_->version.text(), received_, release_->size));
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { archiveArrived(reply); });
}

void Updater::archiveArrived(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply != reply_) return;
  reply_ = nullptr;
  QString error = replyError_;
  if (error.isEmpty() && reply->error() != QNetworkReply::NoError)
    error = tr("The update could not be downloaded: %1").arg(reply->errorString());
  if (error.isEmpty() && ::fsync(downloadFd_) != 0)
    error = diskError(errno, tr("The update could not be saved: %1"));
  // close() stands first in the condition so that it runs after an earlier error too.
  if (::close(downloadFd_) != 0 && error.isEmpty())
    error = diskError(errno, tr("The update could not be saved: %1"));
  downloadFd_ = -1;
  if (error.isEmpty()) error = feed::checkArchive(*release_, source_.publicKey, received_, hash_->result());
  if (!error.isEmpty()) {
    dropDownload();
    return fail(error);
  }

  // Unpacking takes a while: off the main thread.
  auto* watcher = new QFutureWatcher<QString>(this);
  // Connected before setFuture(), so that a quick result is not missed.
  connect(watcher, &QFutureWatcher<QString>::finished, this, [this, watcher] {
    watcher->deleteLater();
    unpacked(watcher->result());
  });
  // The paths are copied, so the worker never touches this object. The state stays "downloading"
  // meanwhile, which keeps other checks out.
  watcher->setFuture(QtConcurrent::run(
      [archive = downloadPath_, target = stagingPath_] { return ArchiveUnpacker::unpack(archive, target); }));
}

void Updater::unpacked(const QString& unpackError) {
  deps_.ops->removeTree(downloadPath_);
  downloadPath_.clear();
  QString error = unpackError;
  if (error.isEmpty()) {
    // The new folder must be a whole application folder of the release that
    // was signed, with its program where the relaunch will look for it.
    const auto staged = AppFolder::of(stagingPath_ + u'/' + folder_->executableName());
    const auto version = staged ? Version::parse(staged->version) : std::nullopt;
    if (!staged || !QFileInfo(staged->executable).isExecutable() || !version || *version != release_->version)
      error = tr("The downloaded update is not a complete Quillomere %1.").arg(release_->version.text());
  }
  if (!error.isEmpty()) {
    deps_.ops->removeTree(stagingPath_);
    stagingPath_.clear();
    return fail(error);
  }
  setState(stateOf(Kind::ready, release_->version.text()));
  // The action may be held for a long time; the QPointer makes it do nothing once the updater is
  // gone.
  emit readyToInstall([self = QPointer<Updater>(this)] {
    if (self) self->install();
  });
}

void Updater::install() {
  // The action runs once: after the swap there is nothing staged.
  if (state_.kind != Kind::ready || stagingPath_.isEmpty()) return;
  const QString staged = std::exchange(stagingPath_, QString());
  if (QString error = deps_.ops->exchange(staged, folder_->path); !error.isEmpty()) {
    // The staged copy is given up, so another attempt begins with a new check and download.
    deps_.ops->removeTree(staged);
    return fail(tr("The update could not be installed: %1").arg(error));
  }
  // The replaced folder now sits where the staged one was; the next start
  // removes it (this process still runs from it).
  log::host("update installed: " + release_->version.text());
  if (!deps_.startRelaunch(folder_->executable)) {
    // The swap is not undone: opening the program by hand starts the new version.
    return fail(tr("Quillomere could not restart itself. Quit it and open it again to finish the update."));
  }
  // Only now: the mark makes the next launch quiet, which is right only for
  // the start that this relaunch makes.
  emit willRelaunch();
  // Last, so that receivers of willRelaunch() have stored their mark before the program quits.
  deps_.quit();
}

void Updater::removeLeftovers() {
  if (!folder_) return;
  const QDir parent(folder_->parentPath());
  const QString prefix = QStringLiteral(".") + folder_->name() + QStringLiteral(".update-");
  for (const QString& name :
       parent.entryList({prefix + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System))
    if (name.startsWith(prefix)) deps_.ops->removeTree(parent.filePath(name));
}

// Can be called again without effect, as both members are reset. The staging folder is not
// touched.
void Updater::dropDownload() {
  if (downloadFd_ >= 0) ::close(downloadFd_);
  downloadFd_ = -1;
  if (!downloadPath_.isEmpty()) deps_.ops->removeTree(downloadPath_);
  downloadPath_.clear();
}

void Updater::fail(const QString& reason) {
  log::host("update failed: " + reason);
  State state = stateOf(Kind::failed);
  state.reason = reason;
  setState(state);
}

void Updater::setState(State state) {
  state_ = std::move(state);
  // Emitted after the assignment, so slots that read state() see the new one. They run inside this
  // call and may start the next step.
  emit stateChanged();
}

}  // namespace qm::app
