/*
 * Controls sandboxed desktops by exchanging JSON commands and replies with a desk process, and
 * builds a test fixture on top. UserDesk turns each action, such as finding a node, clicking or
 * typing, into one call() that waits for the reply with the same id. AppWorld starts a relay and
 * two desks, then pairs, connects and quits by looking nodes up and clicking their centres.
 * waitReady() has to succeed before peers are started, because it supplies their display. Fixture
 * steps report through fatal assertions, so callers have to check for failure after each one.
 */
#include "AppWorld.h"

#include "E2eWorld.h"
#include "support/Screenshot.h"

#include <QDir>
#include <QJsonDocument>
#include <QTest>

#include <iostream>

namespace qm::e2e {

namespace {

// Generous: other builds and tests load the machine while these run.
constexpr int kDeskStartMs = 90000;
// Added to the time a command may itself spend waiting, so that the desk's own "not found" arrives
// before this side gives up.
constexpr int kReplyMarginMs = 20000;
constexpr int kSessionMs = 60000;
constexpr int kQuitMs = 30000;

const QString kCodePattern = QStringLiteral("^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$");

// Writes one line per node, children two spaces deeper, for example: push button "Done"
// [showing,enabled] 10,20 80x30. Only four states are kept, to leave the dump readable.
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

// Outside a running test googletest has no current test info, so a fixed name stands in.
QString testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? QString::fromLatin1(info->name()) : QStringLiteral("test");
}

}  // namespace

// Builds one step of a search path. "showing" is required every time, so hidden nodes do not
// match. An empty role or name is left out and puts no condition on the node, and `match` matters
// only together with a name: node("", "Remote screen") accepts any role with that name.
QJsonObject node(const QString& role, const QString& name, const char* match) {
  QJsonObject step{{"states", QJsonArray{"showing"}}};
  if (!role.isEmpty()) step.insert("role", role);
  if (!name.isEmpty()) {
    step.insert("name", name);
    step.insert("match", QString::fromLatin1(match));
  }
  return step;
}

// Absent numbers read as 0, so an object without a position gives an empty rectangle at 0,0 and
// not an error.
QRect rect(const QJsonObject& n) {
  return {n.value("x").toInt(), n.value("y").toInt(), n.value("w").toInt(), n.value("h").toInt()};
}

// QRect counts its last pixel as inside, so the centre rounds down: x 10 with width 80 spans 10 to
// 89 and gives 49.
QPoint centre(const QJsonObject& n) {
  return rect(n).center();
}

namespace {
// The step, for an enabled node only.
QJsonObject enabled(QJsonObject step) {
  // toArray() returns a copy, so the longer array has to be put back into the step. The step
  // itself is passed by value and the caller's stays unchanged.
  QJsonArray states = step.value("states").toArray();
  states.append("enabled");
  step.insert("states", states);
  return step;
}
}  // namespace

// --- UserDesk

UserDesk::UserDesk(const QString& computerName, QSize screen) : name_(computerName), screen_(screen) {
  // The arguments before the lone "--" are for the sandbox; after it comes the command to run in
  // it, the desk program with its name and a size such as "1280x720". Nothing here waits for the
  // desk, so two can start at the same time.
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

// The limit is 40 seconds, ten more than a program gets to quit in waitExit() by the fixture.
UserDesk::~UserDesk() {
  // The desk ends what it started, then its sandbox ends the rest.
  if (process_) process_->quit(kQuitMs + 10000);
}

bool UserDesk::waitReady() {
  const auto ready = process_->waitEvent("ready", {}, kDeskStartMs);
  // startPeer() hands this display to its programs, so before a successful wait they would get an
  // empty one.
  if (ready) display_ = ready->value("display").toString();
  return ready.has_value();
}

// Sends a command and waits for its answer. Each command has a fresh id and only the reply
// carrying it is accepted, so a late reply to a call that timed out is not mistaken for this one.
// Timeout and refusal both come back as nullopt; callers cannot tell them apart.
std::optional<QJsonObject> UserDesk::call(QJsonObject command, int ms) {
  const int id = nextId_++;
  command.insert("id", id);
  process_->send(command);
  const auto reply = process_->waitEvent(
      "reply", [id](const QJsonObject& o) { return o.value("id").toInt() == id; }, ms);
  if (!reply || !reply->value("ok").toBool()) return std::nullopt;
  return reply;
}

bool UserDesk::launch(const QStringList& args, const QUrl& relay) {
  const auto reply = call({{"cmd", "launch"},
                           {"args", QJsonArray::fromStringList(args)},
                           {"env", QJsonObject{{"QUILLOMERE_SIGNALING_URL", relay.toString()}}}},
                          kReplyMarginMs);
  // JSON numbers are doubles, hence the conversion. A failed launch leaves the former pid in
  // place.
  if (reply) pid_ = qint64(reply->value("pid").toDouble());
  return reply.has_value();
}

std::optional<int> UserDesk::waitExit(int ms) {
  const auto exited = process_->waitEvent("exited", {}, ms);
  // A crash and a timeout both give no value, so any value returned is the code of an ordinary
  // exit.
  if (!exited || exited->value("crashed").toBool()) return std::nullopt;
  return exited->value("code").toInt();
}

std::optional<QJsonObject> UserDesk::find(const Path& path, int ms) {
  // The desk does the waiting for `ms`, and this side allows the margin on top: with ms 0 the
  // search looks once but the reply may still take 20 seconds, with 60000 it may take 80.
  const auto reply = call({{"cmd", "find"}, {"path", path}, {"ms", ms}}, ms + kReplyMarginMs);
  if (!reply) return std::nullopt;
  return reply->value("node").toObject();
}

bool UserDesk::gone(const Path& path, int ms) {
  // The same search with "gone" set, so success means that the node is absent. False can mean that
  // it is still there or that no reply came.
  return call({{"cmd", "find"}, {"path", path}, {"ms", ms}, {"gone", true}}, ms + kReplyMarginMs).has_value();
}

bool UserDesk::clickOn(const Path& path, int ms) {
  // `ms` limits only the search. The click goes to where the node was when found, so a window
  // still moving could be missed.
  const auto n = find(path, ms);
  return n && click(centre(*n));
}

QString UserDesk::tree() {
  const auto reply = call({{"cmd", "tree"}}, kReplyMarginMs);
  // A text in place of the tree lets failure messages be built even when the desk no longer
  // answers.
  if (!reply) return QStringLiteral("(no tree)");
  QString out;
  for (const QJsonValue& w : reply->value("tree").toArray()) appendTree(out, w.toObject(), 0);
  return out;
}

bool UserDesk::click(QPoint p, int button) {
  return call({{"cmd", "click"}, {"x", p.x()}, {"y", p.y()}, {"button", button}}, kReplyMarginMs).has_value();
}

bool UserDesk::keys(const QString& chord) {
  return call({{"cmd", "keys"}, {"chord", chord}}, kReplyMarginMs).has_value();
}

bool UserDesk::type(const QString& text) {
  return call({{"cmd", "type"}, {"text", text}}, kReplyMarginMs).has_value();
}

QStringList UserDesk::colors(const std::vector<QPoint>& points) {
  QJsonArray list;
  // Each point goes out as an [x, y] pair. Without a good reply the returned list is empty, so
  // compare its size before indexing it by point.
  for (const QPoint& p : points) list.append(QJsonArray{p.x(), p.y()});
  const auto reply = call({{"cmd", "colors"}, {"points", list}}, kReplyMarginMs);
  QStringList out;
  if (reply)
    for (const QJsonValue& c : reply->value("colors").toArray()) out << c.toString();
  return out;
}

bool UserDesk::screenshot(const QString& name, QRect r) {
  // An empty rectangle stands for the whole screen.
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
  // Here the position lies in the reply itself, not under "node" as in find().
  return rect(*reply);
}

QJsonArray UserDesk::windows() {
  const auto reply = call({{"cmd", "windows"}}, kReplyMarginMs);
  return reply ? reply->value("windows").toArray() : QJsonArray();
}

std::unique_ptr<AgentProcess> UserDesk::startPeer(const QStringList& args) {
  // The peer is started directly by the test and not through the desk, so it must be told which
  // display to use, and the xcb platform makes Qt connect to that X server. The caller owns the
  // process and keeps it for as long as the peer is needed.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display_);
  env.insert("QT_QPA_PLATFORM", "xcb");
  return std::make_unique<AgentProcess>("peer on " + name_, QStringLiteral(QM_DESKTOP_PEER), args, env);
}

// --- AppWorld

void AppWorld::SetUp() {
  relay = launchRelay(0);
  ASSERT_TRUE(relay->started());
  // launchHost() and launchViewer() pass this address on, so it has to be known before either
  // runs.
  const auto address = relayListening(*relay, 10000);
  ASSERT_TRUE(address) << relay->errorOutput().toStdString();
  relayURL = address->url;
  // Both desktops come up side by side.
  host = std::make_unique<UserDesk>(QStringLiteral("Studio"), kHostScreen);
  viewer = std::make_unique<UserDesk>(QStringLiteral("Laptop"), kViewerScreen);
  ASSERT_TRUE(host->waitReady()) << host->process().errorOutput().toStdString();
  ASSERT_TRUE(viewer->waitReady()) << viewer->process().errorOutput().toStdString();
}

// The order matters: pictures and trees need living desks, the programs' output is read after they
// have ended, and the objects holding it are destroyed last.
void AppWorld::TearDown() {
  if (HasFailure() || qEnvironmentVariableIsSet("QM_E2E_VERBOSE")) {
    for (UserDesk* d : {host.get(), viewer.get()}) {
      if (!d || !d->ready()) continue;
      const QString shot = QStringLiteral("e2e-app-%1-%2-at-failure").arg(testName(), d->name().toLower());
      d->screenshot(shot);
      std::cerr << "---- " << d->name().toStdString() << ": windows (picture in " << shot.toStdString()
                << ".png) ----\n"
                << d->tree().toStdString() << QJsonDocument(d->windows()).toJson().toStdString();
    }
  }
  // Ends the applications (if still running) and the desktops.
  for (auto* d : {&viewer, &host})
    if (*d) (*d)->process().quit(kQuitMs + 10000);
  // Read after the quit, so that messages written while ending are included.
  if (HasFailure() || qEnvironmentVariableIsSet("QM_E2E_VERBOSE")) {
    for (UserDesk* d : {host.get(), viewer.get()})
      if (d)
        std::cerr << "---- " << d->name().toStdString() << ": output ----\n"
                  << d->process().errorOutput().toStdString() << '\n';
    if (relay) std::cerr << "---- relay ----\n" << relay->errorOutput().toStdString() << '\n';
  }
  viewer.reset();
  host.reset();
  if (relay) {
    relay->terminate();
    relay->waitFinished(3000);
  }
  relay.reset();
}

void AppWorld::launchHost() {
  // A fatal assertion returns from this function only. The calling test goes on unless it checks,
  // for instance with ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(host->launch({}, relayURL));
  ASSERT_TRUE(host->trayIcon()) << "no tray icon";
  // A first start opens the setup window; "Done" closes it.
  const Path done{node("push button", "Done")};
  ASSERT_TRUE(host->clickOn(done)) << host->tree().toStdString();
  ASSERT_TRUE(host->gone(done)) << host->tree().toStdString();
}

void AppWorld::launchViewer() {
  ASSERT_TRUE(viewer->launch({"--viewer"}, relayURL));
  ASSERT_TRUE(viewer->find({node("push button", "Add Mac")})) << viewer->tree().toStdString();
}

namespace {
// The tray's panel: a window of its own under the tray icon.
Path inPanel(const QJsonObject& step) {
  return {node("frame", "Quillomere"), step};
}
}  // namespace

void AppWorld::openTrayPanel(UserDesk& desk) {
  const Path panel{node("frame", "Quillomere")};
  // Looks once, without waiting. When the panel is already open the icon is not clicked again.
  if (desk.find(panel, 0)) return;
  const auto icon = desk.trayIcon();
  ASSERT_TRUE(icon);
  ASSERT_TRUE(desk.click(icon->center()));
  ASSERT_TRUE(desk.find(panel)) << desk.tree().toStdString();
}

void AppWorld::closePopup(UserDesk& desk, const Path& inside) {
  // Nothing to close is a normal outcome, since the popup may have closed by itself.
  if (!desk.find(inside, 0)) return;
  ASSERT_TRUE(desk.keys("Escape"));
  ASSERT_TRUE(desk.gone(inside)) << desk.tree().toStdString();
}

void AppWorld::pairThroughWindows() {
  // The host opens a code in its panel.
  ASSERT_NO_FATAL_FAILURE(openTrayPanel(*host));
  ASSERT_TRUE(host->clickOn(inPanel(enabled(node("push button", "Add device")))))
      << host->tree().toStdString();
  // The label is found by the form of its text, and its name is then typed on the viewer as it
  // stands.
  const auto code = host->find(inPanel(node("label", kCodePattern, "regex")));
  ASSERT_TRUE(code) << host->tree().toStdString();
  host->screenshot(QStringLiteral("e2e-app-host-pairing-code"));

  // The viewer types it in its pairing sheet.
  ASSERT_TRUE(viewer->clickOn({node("push button", "Enter pairing code")})) << viewer->tree().toStdString();
  const Path field{node("text", "Pairing code")};
  ASSERT_TRUE(viewer->clickOn(field)) << viewer->tree().toStdString();
  ASSERT_TRUE(viewer->type(code->value("name").toString()));
  // Asking for an enabled button makes the search wait until the sheet accepts the code; a click
  // before that would do nothing.
  ASSERT_TRUE(viewer->clickOn({enabled(node("push button", "Pair"))})) << viewer->tree().toStdString();

  // The host is asked, naming the viewer's computer, and allows.
  const Path question{node("label", "Allow “", "prefix")};
  // The question appears only after the viewer's request has travelled through the relay, so it
  // gets the long wait.
  const auto asked = host->find(question, kSessionMs);
  ASSERT_TRUE(asked) << host->tree().toStdString();
  EXPECT_TRUE(asked->value("name").toString().contains(viewer->name()));
  // An open panel could take the click meant for "Allow".
  ASSERT_NO_FATAL_FAILURE(closePopup(*host, {node("frame", "Quillomere")}));
  host->screenshot(QStringLiteral("e2e-app-host-approval"));
  ASSERT_TRUE(host->clickOn({node("push button", "Allow")})) << host->tree().toStdString();
  ASSERT_TRUE(host->gone(question)) << host->tree().toStdString();

  // Each lists the other: the viewer the host, online; the host the viewer
  // among its paired devices.
  ASSERT_TRUE(viewer->gone(field, kSessionMs)) << viewer->tree().toStdString();
  ASSERT_TRUE(viewer->find({node("label", host->name())})) << viewer->tree().toStdString();
  ASSERT_TRUE(viewer->find({node("label", "Online")}, kSessionMs)) << viewer->tree().toStdString();
  viewer->screenshot(QStringLiteral("e2e-app-viewer-paired"));
  // The panel was closed above and has to be opened again to read the list of devices. It is
  // closed once more at the end, so that it does not cover later clicks.
  ASSERT_NO_FATAL_FAILURE(openTrayPanel(*host));
  ASSERT_TRUE(host->find(inPanel(node("label", viewer->name(), "contains")))) << host->tree().toStdString();
  host->screenshot(QStringLiteral("e2e-app-host-paired"));
  ASSERT_NO_FATAL_FAILURE(closePopup(*host, {node("frame", "Quillomere")}));
}

QRect AppWorld::connectFromViewer() {
  QRect view;
  // Fatal assertions need a function returning void, so the steps sit in a lambda. When one fails,
  // the failure is recorded and an empty rectangle is returned, which callers should check before
  // using it.
  [&] {
    ASSERT_TRUE(viewer->clickOn({enabled(node("push button", "Connect"))})) << viewer->tree().toStdString();
    const auto screen = viewer->find({node("filler", host->name()), node("", "Remote screen")}, kSessionMs);
    ASSERT_TRUE(screen) << viewer->tree().toStdString();
    view = rect(*screen);
  }();
  return view;
}

QPoint AppWorld::onViewer(const QRect& view, QPoint hostPixel) {
  // Scales by the tighter side and centres the picture. For a 1280x720 host in a 640x400 view at
  // 100,50, s is 0.5, left is 100 and top is 70, as 40 spare rows are split in two; host pixel
  // 10,10 lands at 105,75.
  const double s =
      std::min(double(view.width()) / kHostScreen.width(), double(view.height()) / kHostScreen.height());
  const double left = view.x() + (view.width() - kHostScreen.width() * s) / 2;
  const double top = view.y() + (view.height() - kHostScreen.height() * s) / 2;
  return {int(left + (hostPixel.x() + 0.5) * s), int(top + (hostPixel.y() + 0.5) * s)};
}

void AppWorld::quitThroughMenu(UserDesk& desk) {
  ASSERT_NO_FATAL_FAILURE(openTrayPanel(desk));
  ASSERT_TRUE(desk.clickOn(inPanel(node("push button", "More")))) << desk.tree().toStdString();
  ASSERT_TRUE(desk.clickOn({node("menu item", "Quit Quillomere")})) << desk.tree().toStdString();
  // The menu item only asks; the program ends after this confirmation.
  ASSERT_TRUE(desk.clickOn({node("push button", "Quit")})) << desk.tree().toStdString();
  const auto code = desk.waitExit(kQuitMs);
  // This also fails after a crash, for which waitExit() gives no value.
  ASSERT_TRUE(code) << "did not end by itself";
  EXPECT_EQ(*code, 0);
}

}  // namespace qm::e2e
