/*
 * Controls a desk program that runs inside a sandbox, by sending it JSON commands and waiting for
 * its events. Nearly all public methods build one command and pass it to call(), which numbers it
 * and waits for the reply with the same number. waitReady() comes first, since it learns the
 * display that startPeer() needs. Failures and timeouts are returned as false, an empty optional
 * or an empty list, not thrown. Waiting is done by the desk, so the time limit travels in the
 * command and the caller waits somewhat longer.
 */
#include "UserDesk.h"

#include "support/Screenshot.h"

#include <QDir>

namespace qm::e2e {

namespace {

// Generous: other builds and tests load the machine while these run.
constexpr int kDeskStartMs = 90000;
// Added to the time the desk itself may wait, so that its own "not found" reply arrives before the
// caller gives up: find() with 5000 ms waits up to 25000 ms for the reply.
constexpr int kReplyMarginMs = 20000;
constexpr int kQuitMs = 40000;

// Writes one line per node, indented two spaces per level, such as: button "Send"
// [showing,enabled] 10,20 80x24. Only four states are printed to keep the lines short; missing
// coordinates print as 0.
void appendTree(QString& out, const QJsonObject& n, int depth) {
  QStringList states;
  for (const QJsonValue& s : n.value("states").toArray())
    if (s.toString() == "showing" || s.toString() == "focused" || s.toString() == "enabled" ||
        s.toString() == "checked")
      states << s.toString();
  out += QString(depth * 2, ' ') +
         QStringLiteral("%1 \"%2\" [%3] %4,%5 %6x%7")
             .arg(n.value("role").toString(), n.value("name").toString(), states.join(','))
             .arg(n.value("x").toInt())
             .arg(n.value("y").toInt())
             .arg(n.value("w").toInt())
             .arg(n.value("h").toInt());
  if (n.contains("text")) out += QStringLiteral(" text=\"%1\"").arg(n.value("text").toString());
  out += '\n';
  for (const QJsonValue& c : n.value("children").toArray()) appendTree(out, c.toObject(), depth + 1);
}

// Points become pairs in the given order: (10,20) and (30,40) give [[10,20],[30,40]].
QJsonArray pointList(const std::vector<QPoint>& points) {
  QJsonArray list;
  for (const QPoint& p : points) list.append(QJsonArray{p.x(), p.y()});
  return list;
}

}  // namespace

// Builds one step for find(), in the form findNode() reads. Hidden widgets never match, as
// "showing" is always required. An empty role or name leaves that key out, meaning any; without a
// name, `match` has no effect.
QJsonObject node(const QString& role, const QString& name, const char* match) {
  QJsonObject step{{"states", QJsonArray{"showing"}}};
  if (!role.isEmpty()) step.insert("role", role);
  if (!name.isEmpty()) {
    step.insert("name", name);
    step.insert("match", QString::fromLatin1(match));
  }
  return step;
}

// Adds to the states already wanted, so a step from node() then needs both "showing" and
// "enabled". The step is a copy; the caller's object is unchanged.
QJsonObject enabled(QJsonObject step) {
  QJsonArray states = step.value("states").toArray();
  states.append("enabled");
  step.insert("states", states);
  return step;
}

// Missing keys read as 0, so a node without a screen rectangle gives an empty one at 0,0.
QRect rect(const QJsonObject& n) {
  return {n.value("x").toInt(), n.value("y").toInt(), n.value("w").toInt(), n.value("h").toInt()};
}

QPoint centre(const QJsonObject& n) {
  // QRect counts its last pixel as inside and rounds down: x 10, y 20, 80 wide and 24 high gives
  // 49,31.
  return rect(n).center();
}

UserDesk::UserDesk(const QString& computerName, QSize screen) : name_(computerName), screen_(screen) {
  // What stands before "--" is for the sandbox; the rest is the desk program and its own
  // arguments. A screen of 1280 by 800 is passed as "1280x800".
  const QStringList args{"--wm",
                         "--atspi",
                         "--keyring",
                         "--",
                         QStringLiteral(QM_E2E_DESK),
                         "--name",
                         computerName,
                         "--screen",
                         QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height())};
  process_ = std::make_unique<AgentProcess>("desk " + computerName, QStringLiteral(QM_SANDBOX), args,
                                            QProcessEnvironment::systemEnvironment());
}

UserDesk::~UserDesk() {
  // The desk ends what it started, then its sandbox ends the rest.
  process_->quit(kQuitMs);
}

bool UserDesk::waitReady() {
  const auto ready = process_->waitEvent("ready", {}, kDeskStartMs);
  // The display name is known only from this event. It is kept for startPeer(), whose programs
  // must open their windows on this desk's screen.
  if (ready) display_ = ready->value("display").toString();
  return ready.has_value();
}

// Sends one command and waits for its answer. An empty result means either that no reply came
// within `ms` or that the desk replied without "ok" set to true; callers cannot tell these apart.
std::optional<QJsonObject> UserDesk::call(QJsonObject command, int ms) {
  const int id = nextId_++;
  command.insert("id", id);
  process_->send(command);
  // Matching on the id keeps a late reply to an earlier, timed-out command from being taken for
  // this one.
  const auto reply = process_->waitEvent(
      "reply", [id](const QJsonObject& o) { return o.value("id").toInt() == id; }, ms);
  if (!reply || !reply->value("ok").toBool()) return std::nullopt;
  return reply;
}

bool UserDesk::launch(const QStringList& args, const QUrl& relay, Address how, const QStringList& prefix) {
  // A copy, so the relay address added below applies to this launch only. With Address::Kept the
  // address goes into the settings as "signalingURL", otherwise into the environment, never into
  // both.
  QJsonObject env = appEnvironment_;
  QJsonObject settings;
  (how == Address::Kept ? settings : env).insert(how == Address::Kept ? "signalingURL" : "QUILLOMERE_SIGNALING_URL",
                                                 relay.toString());
  const auto reply = call({{"cmd", "launch"},
                           {"prefix", QJsonArray::fromStringList(prefix)},
                           {"args", QJsonArray::fromStringList(args)},
                           {"env", env},
                           {"settings", settings}},
                          kReplyMarginMs);
  // Changed only on success; after a failed launch pid_ still holds its former value.
  if (reply) pid_ = qint64(reply->value("pid").toDouble());
  return reply.has_value();
}

// Empty both when the program is still running after `ms` and when it crashed, so a value always
// is the code of an ordinary exit.
std::optional<int> UserDesk::waitExit(int ms) {
  const auto exited = process_->waitEvent("exited", {}, ms);
  if (!exited || exited->value("crashed").toBool()) return std::nullopt;
  return exited->value("code").toInt();
}

// The node returned is a snapshot; its position and states may have changed by the time the caller
// uses them.
std::optional<QJsonObject> UserDesk::find(const Path& path, int ms) {
  const auto reply = call({{"cmd", "find"}, {"path", path}, {"ms", ms}}, ms + kReplyMarginMs);
  if (!reply) return std::nullopt;
  return reply->value("node").toObject();
}

// Uses the same command as find() with "gone" set. False can also mean that the command itself
// failed, not just that the node is still there.
bool UserDesk::gone(const Path& path, int ms) {
  return call({{"cmd", "find"}, {"path", path}, {"ms", ms}, {"gone", true}}, ms + kReplyMarginMs).has_value();
}

// The click goes to the middle of the rectangle the node had when it was found. If find() fails,
// nothing is clicked.
bool UserDesk::clickOn(const Path& path, int ms) {
  const auto n = find(path, ms);
  return n && click(centre(*n));
}

QString UserDesk::tree() {
  const auto reply = call({{"cmd", "tree"}}, kReplyMarginMs);
  // Returns readable text even on failure, so the result can go straight into a test's message.
  if (!reply) return QStringLiteral("(no tree)");
  QString out;
  for (const QJsonValue& w : reply->value("tree").toArray()) appendTree(out, w.toObject(), 0);
  return out;
}

bool UserDesk::click(QPoint p, int button, qint64* sentUs) {
  const auto reply = call({{"cmd", "click"}, {"x", p.x()}, {"y", p.y()}, {"button", button}}, kReplyMarginMs);
  // `sentUs` is optional and is written only on success, so the caller's value survives a failure.
  if (reply && sentUs) *sentUs = qint64(reply->value("sent").toDouble());
  return reply.has_value();
}

// The point `into` travels with the chord in one command.
bool UserDesk::keys(const QString& chord, QPoint into, qint64* sentUs) {
  const auto reply =
      call({{"cmd", "keys"}, {"chord", chord}, {"x", into.x()}, {"y", into.y()}}, kReplyMarginMs);
  if (reply && sentUs) *sentUs = qint64(reply->value("sent").toDouble());
  return reply.has_value();
}

// The shared part of clickUntil() and keysUntil(). The watch is nested in the input command, so no
// second round trip lies between the input and the watching, and a quick change is not lost to
// that gap.
std::optional<UserDesk::Seen> UserDesk::inputUntil(QJsonObject command, const std::vector<QPoint>& points,
                                                   const std::vector<QColor>& expected, int ms) {
  QJsonObject watch{{"points", pointList(points)}, {"ms", ms}};
  // With no expected colours the "colors" key is left out altogether, instead of being sent as an
  // empty list.
  if (!expected.empty()) {
    QJsonArray colors;
    for (const QColor& c : expected) colors.append(c.name());
    watch.insert("colors", colors);
  }
  command.insert("watch", watch);
  const auto reply = call(command, ms + kReplyMarginMs);
  if (!reply) return std::nullopt;
  // All three times come from the desk's reply, so the time the messages take to reach this
  // process does not enter into them.
  return Seen{qint64(reply->value("sent").toDouble()), qint64(reply->value("at").toDouble()),
              qint64(reply->value("prior").toDouble())};
}

std::optional<UserDesk::Seen> UserDesk::clickUntil(QPoint p, const std::vector<QPoint>& points,
                                                   const std::vector<QColor>& expected, int ms) {
  return inputUntil({{"cmd", "click"}, {"x", p.x()}, {"y", p.y()}}, points, expected, ms);
}

std::optional<UserDesk::Seen> UserDesk::keysUntil(const QString& chord, QPoint into,
                                                  const std::vector<QPoint>& points,
                                                  const std::vector<QColor>& expected, int ms) {
  return inputUntil({{"cmd", "keys"}, {"chord", chord}, {"x", into.x()}, {"y", into.y()}}, points, expected,
                    ms);
}

bool UserDesk::type(const QString& text, QPoint into) {
  return call({{"cmd", "type"}, {"text", text}, {"x", into.x()}, {"y", into.y()}}, kReplyMarginMs)
      .has_value();
}

// The colours come back as strings. Empty when the command failed, so compare the size with the
// number of points before indexing.
QStringList UserDesk::colors(const std::vector<QPoint>& points) {
  const auto reply = call({{"cmd", "colors"}, {"points", pointList(points)}}, kReplyMarginMs);
  QStringList out;
  if (reply)
    for (const QJsonValue& c : reply->value("colors").toArray()) out << c.toString();
  return out;
}

// Expected colours are sent as "#rrggbb", so an alpha value in them is dropped. Returns the desk's
// "at" value, or nothing when the colours did not come in time.
std::optional<qint64> UserDesk::waitColors(const std::vector<QPoint>& points,
                                           const std::vector<QColor>& expected, int ms, QStringList* seen,
                                           int tolerance) {
  QJsonArray colors;
  for (const QColor& c : expected) colors.append(c.name());
  // Read, not advanced: call() takes this same number for the command. It is needed afterwards
  // because call() hands back nothing for a failed reply.
  const int id = nextId_;
  const auto reply = call({{"cmd", "waitColors"},
                           {"points", pointList(points)},
                           {"colors", colors},
                           {"tolerance", tolerance},
                           {"ms", ms}},
                          ms + kReplyMarginMs);
  if (seen) {
    // The reply of a failed wait holds the last colours too.
    const auto last = process_->latest("reply");
    // `seen` is emptied first and filled only from the reply with this id. If no reply came at
    // all, the latest one belongs to an earlier command, and its colours must not be shown as this
    // wait's.
    seen->clear();
    if (last && last->value("id").toInt() == id)
      for (const QJsonValue& c : last->value("colors").toArray()) *seen << c.toString();
  }
  if (!reply) return std::nullopt;
  return qint64(reply->value("at").toDouble());
}

// Differs from waitColors() in that no target colours are sent; the points and the time limit are
// all the desk gets.
std::optional<qint64> UserDesk::waitChange(const std::vector<QPoint>& points, int ms) {
  const auto reply =
      call({{"cmd", "waitChange"}, {"points", pointList(points)}, {"ms", ms}}, ms + kReplyMarginMs);
  if (!reply) return std::nullopt;
  return qint64(reply->value("at").toDouble());
}

// An empty result means the command failed, while 0 means it ran and saw no change; do not fold
// the two together.
std::optional<int> UserDesk::countChanges(const QRect& r, int ms) {
  const auto reply = call(
      {{"cmd", "countChanges"}, {"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}, {"ms", ms}},
      ms + kReplyMarginMs);
  if (!reply) return std::nullopt;
  return reply->value("changes").toInt();
}

bool UserDesk::screenshot(const QString& name, QRect r) {
  // An empty rectangle stands for the whole screen, at the size given to the constructor.
  if (r.isEmpty()) r = QRect(QPoint(0, 0), screen_);
  const QString file = QDir(test::screenshotDir()).filePath(name + ".png");
  return call({{"cmd", "shot"},
               {"x", r.x()},
               {"y", r.y()},
               {"w", r.width()},
               {"h", r.height()},
               {"file", file}},
              kReplyMarginMs)
      .has_value();
}

std::optional<QRect> UserDesk::trayIcon(int ms) {
  const auto reply = call({{"cmd", "tray"}, {"ms", ms}}, ms + kReplyMarginMs);
  if (!reply) return std::nullopt;
  // The rectangle is read from the reply itself, not from a nested "node" as in find().
  return rect(*reply);
}

// An empty list means either no windows or a failed command.
QJsonArray UserDesk::windows() {
  const auto reply = call({{"cmd", "windows"}}, kReplyMarginMs);
  return reply ? reply->value("windows").toArray() : QJsonArray();
}

std::unique_ptr<AgentProcess> UserDesk::startPeer(const QStringList& args) {
  // The peer inherits this process's environment and is not wrapped in the sandbox command.
  // DISPLAY puts it on the desk's screen, and "xcb" makes Qt use X11 even when the surrounding
  // session is Wayland. Call waitReady() before this, and keep the returned pointer: the desk
  // holds no reference to the peer.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display_);
  env.insert("QT_QPA_PLATFORM", "xcb");
  return std::make_unique<AgentProcess>("peer on " + name_, QStringLiteral(QM_DESKTOP_PEER), args, env);
}

}  // namespace qm::e2e
