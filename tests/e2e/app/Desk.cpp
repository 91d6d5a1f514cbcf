// qm_e2e_desk: one person's desktop in an end-to-end test of the application,
// run inside tests/support/sandbox.sh --wm --atspi (its own Xvfb, window
// manager, session bus and accessibility bus). It runs a tray, gives the
// computer a name, starts the application, and does what that person does
// and sees: real X input, the application's accessibility tree, pixels,
// window titles.
//
//   qm_e2e_desk --name NAME --screen WxH
//
// Commands are JSON lines on stdin, each with an "id"; every command is
// answered by {"event":"reply","id":…,"ok":…,…}:
//   {"cmd":"launch","args":[…],"env":{…},"settings":{…},"prefix":[…]}
//                         starts the application, first writing those texts
//                         into its settings file; its command line goes
//                         through the prefix, which must end by exec'ing it
//                         (so that "pid" is the application's) → "pid"
//   {"cmd":"find","path":[step…],"ms":N,"gone":bool}
//                         waits until a node of the application's windows
//                         matches the path (see DeskAccessibility.h), or until
//                         none does → "node"; "tree" when it timed out
//   {"cmd":"tree"}        the application's windows → "tree"
//   {"cmd":"click","x","y","button"?,"count"?,"watch"?}, {"cmd":"keys","chord","x","y","watch"?},
//   {"cmd":"press"|"release","x","y"}, {"cmd":"move","x","y"}, {"cmd":"type","text","x","y"}
//                         real input; "sent": when the X server had taken it
//                         (monotonic microseconds, AgentIo.h's clock); with
//                         "watch" (as waitColors or waitChange), the reply
//                         waits for what the input should show → "at".
//                         Keys go out once the window at x, y holds the
//                         keyboard (support/XKeyboard.h); when it never does,
//                         not ok → "keyboard", where the keyboard was
//   {"cmd":"colors","points":[[x,y]…]}       → "colors": ["#rrggbb"…]
//   {"cmd":"waitColors","points","colors","tolerance"?,"ms"}
//                         until the points show those colours → "at" (the
//                         monotonic microseconds of that sample), "prior" (of
//                         the sample before it, if any), "colors"
//   {"cmd":"waitChange","points","ms"}       until one of them changes → "at"
//   {"cmd":"countChanges","x","y","w","h","ms"}
//                         how often that part of the screen changed → "changes"
//   {"cmd":"shot","x","y","w","h","file"}   saves a PNG of that part of the screen
//   {"cmd":"windows"}                        the managed windows → "windows"
//   {"cmd":"tray","ms":N}                    the application's tray icon → "x","y","w","h"
//   {"cmd":"quit"}                           ends everything it started
// Other reports: {"event":"ready","display":…} once the desktop is up,
// {"event":"exited","code":…,"crashed":…} when the application ends. The
// application's output goes to this program's stderr.
#include "AgentIo.h"
#include "ComputerNameService.h"
#include "DeskAccessibility.h"
#include "DeskX11.h"
#include "core/Settings.h"
#include "support/XKeyboard.h"
#include "support/XPointer.h"

#include <QColor>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <deque>

// Xlib last: its macros clash with Qt's names.
#include "host/XvfbScreen.h"

namespace qm::e2e {
namespace {

constexpr int kPollMs = 50;
// Pixels are sampled this often while a change is awaited.
constexpr int kSampleMs = 1;
constexpr int kDefaultWaitMs = 15000;

class Desk : public QObject {
 public:
  Desk(QString name) : names_(std::move(name)) {}

  bool start(QSize screen) {
    if (!x11_.ok() || !xvfb_.ok()) return fail("no X display");
    if (!xvfb_.setOutputMode(screen.width(), screen.height())) return fail("the screen size was refused");
    if (!names_.start()) return fail("no bus for the computer's name");
    if (!a11y_.ok()) return fail("no accessibility bus");
    tray_.setProgram(QStringLiteral("trayer"));
    tray_.setArguments({"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                        "--SetDockType", "true", "--SetPartialStrut", "true", "--expand", "true",
                        "--transparent", "false", "--tint", "0xd0d0d0"});
    tray_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray_.setStandardOutputFile(QProcess::nullDevice());
    tray_.start();
    const QDeadlineTimer deadline(kDefaultWaitMs);
    while (!trayUp() && !deadline.hasExpired()) QThread::msleep(kPollMs);
    if (!trayUp()) return fail("the tray did not appear");
    connect(&app_, &QProcess::readyReadStandardOutput, this, [this] { forward(); });
    connect(&app_, &QProcess::finished, this, [](int code, QProcess::ExitStatus status) {
      emitEvent("exited", {{"code", code}, {"crashed", status == QProcess::CrashExit}});
    });
    emitEvent("ready", {{"display", qEnvironmentVariable("DISPLAY")}});
    return true;
  }

  void handle(const QJsonObject& cmd) {
    queue_.push_back(cmd);
    if (!busy_) next();
  }

  void stop() {
    if (app_.state() != QProcess::NotRunning) {
      app_.terminate();
      if (!app_.waitForFinished(10000)) app_.kill();
      app_.waitForFinished(3000);
    }
    for (QProcess* p : {&tray_}) {
      p->terminate();
      if (!p->waitForFinished(3000)) p->kill();
      p->waitForFinished(3000);
    }
    QCoreApplication::quit();
  }

 private:
  static bool fail(const char* why) {
    std::fprintf(stderr, "qm_e2e_desk: %s\n", why);
    return false;
  }

  bool trayUp() {
    for (const QJsonValue& w : x11_.windows())
      if (w.toObject().value("class").toString().contains("trayer", Qt::CaseInsensitive)) return true;
    return false;
  }

  void forward() {
    const QByteArray out = app_.readAllStandardOutput();
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    std::fflush(stderr);
  }

  void reply(const QJsonObject& cmd, bool ok, QJsonObject fields = {}) {
    fields.insert("id", cmd.value("id"));
    fields.insert("ok", ok);
    emitEvent("reply", fields);
    busy_ = false;
    QTimer::singleShot(0, this, [this] { next(); });
  }

  void next() {
    if (busy_ || queue_.empty()) return;
    busy_ = true;
    const QJsonObject cmd = queue_.front();
    queue_.pop_front();
    run(cmd);
  }

  static QPoint point(const QJsonObject& cmd) { return {cmd.value("x").toInt(), cmd.value("y").toInt()}; }

  void run(const QJsonObject& cmd) {
    const QString what = cmd.value("cmd").toString();
    if (what == "launch") return launch(cmd);
    if (what == "find") return find(cmd, QDeadlineTimer(cmd.value("ms").toInt(kDefaultWaitMs)));
    if (what == "tree") return reply(cmd, true, {{"tree", a11y_.windows(app_.processId())}});
    if (what == "tray") return tray(cmd, QDeadlineTimer(cmd.value("ms").toInt(kDefaultWaitMs)));
    if (what == "click") return input(cmd);
    if (what == "keys" || what == "type") return whenKeyboardHeld(cmd, QDeadlineTimer(kDefaultWaitMs));
    if (what == "press" || what == "release") {
      what == "press" ? x11_.press(point(cmd), cmd.value("button").toInt(1))
                      : x11_.release(point(cmd), cmd.value("button").toInt(1));
      return reply(cmd, true);
    }
    if (what == "move") {
      x11_.moveTo(point(cmd));
      return reply(cmd, true);
    }
    if (what == "colors") return reply(cmd, true, {{"colors", colorsAt(cmd)}});
    if (what == "waitColors" || what == "waitChange") return startWatch(cmd, cmd, {});
    if (what == "countChanges") return countChanges(cmd);
    if (what == "shot") {
      const QImage image =
          x11_.grab(QRect(point(cmd), QSize(cmd.value("w").toInt(), cmd.value("h").toInt())));
      return reply(cmd, !image.isNull() && image.save(cmd.value("file").toString()));
    }
    if (what == "windows") return reply(cmd, true, {{"windows", x11_.windows()}});
    if (what == "quit") {
      reply(cmd, true);
      return stop();
    }
    reply(cmd, false, {{"text", "unknown command"}});
  }

  void launch(const QJsonObject& cmd) {
    // Read from the same environment as the application's.
    Settings settings;
    const QJsonObject kept = cmd.value("settings").toObject();
    for (auto it = kept.begin(); it != kept.end(); ++it) settings.setString(it.key(), it.value().toString());
    settings.sync();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SYSTEM_BUS_ADDRESS", names_.address());
    const QJsonObject extra = cmd.value("env").toObject();
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value().toString());
    app_.setProcessEnvironment(env);
    QStringList command;
    for (const QJsonValue& a : cmd.value("prefix").toArray()) command << a.toString();
    command << QStringLiteral(QM_APP_PROGRAM);
    for (const QJsonValue& a : cmd.value("args").toArray()) command << a.toString();
    app_.setProgram(command.first());
    app_.setArguments(command.mid(1));
    app_.setProcessChannelMode(QProcess::MergedChannels);
    app_.start();
    const bool started = app_.waitForStarted(kDefaultWaitMs);
    reply(cmd, started, {{"pid", double(app_.processId())}});
  }

  void find(const QJsonObject& cmd, QDeadlineTimer deadline) {
    const bool gone = cmd.value("gone").toBool();
    const QJsonArray tree = a11y_.windows(app_.processId());
    const auto node = findNode(tree, cmd.value("path").toArray());
    if (node.has_value() != gone)
      return reply(cmd, true, node ? QJsonObject{{"node", *node}} : QJsonObject{});
    if (deadline.hasExpired()) return reply(cmd, false, {{"tree", tree}});
    QTimer::singleShot(kPollMs, this, [this, cmd, deadline] { find(cmd, deadline); });
  }

  // Keys only once the window they are meant for holds the keyboard: sent
  // while it is merely shown, they would go wherever the keyboard still was.
  void whenKeyboardHeld(const QJsonObject& cmd, QDeadlineTimer deadline) {
    if (keyboard_.heldBy(keyboard_.windowAt(point(cmd)))) {
      if (cmd.value("cmd") == "type") return reply(cmd, x11_.type(cmd.value("text").toString()));
      return input(cmd);
    }
    if (deadline.hasExpired()) {
      const QString where = keyboard_.describe();
      std::fprintf(stderr, "qm_e2e_desk: the window at %d,%d never held the keyboard (%s)\n", point(cmd).x(),
                   point(cmd).y(), qPrintable(where));
      return reply(cmd, false, {{"keyboard", where}});
    }
    QTimer::singleShot(kPollMs, this, [this, cmd, deadline] { whenKeyboardHeld(cmd, deadline); });
  }

  QJsonArray colorsAt(const QJsonObject& spec) {
    QJsonArray colors;
    for (const QJsonValue& p : spec.value("points").toArray())
      colors.append(x11_.colorAt({p.toArray().at(0).toInt(), p.toArray().at(1).toInt()}));
    return colors;
  }

  // Each channel within the tolerance.
  static bool near(const QString& seen, const QString& expected, int tolerance) {
    const QColor a(seen), b(expected);
    return a.isValid() && b.isValid() && std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
  }

  // A click or keys; with "watch", the pixels to watch right after it.
  void input(const QJsonObject& cmd) {
    const QJsonObject watch = cmd.value("watch").toObject();
    // A change is against what the points showed before the input.
    const QJsonArray before = watch.contains("colors") ? QJsonArray() : colorsAt(watch);
    bool ok = true;
    if (cmd.value("cmd") == "click")
      x11_.click(point(cmd), cmd.value("button").toInt(1), cmd.value("count").toInt(1));
    else
      ok = x11_.keys(cmd.value("chord").toString());
    const QJsonObject sent{{"sent", double(monotonicUs())}};
    if (!ok || watch.isEmpty()) return reply(cmd, ok, sent);
    startWatch(cmd, watch, sent, before);
  }

  // Samples the points of `spec` until they show its "colors" (or, without
  // them, until any differs from `before`, by default what they show now);
  // "at" is when the sample that did was taken.
  void startWatch(const QJsonObject& cmd, const QJsonObject& spec, const QJsonObject& extra,
                  QJsonArray before = {}) {
    const bool change = !spec.contains("colors");
    const QJsonArray expected =
        change ? (before.isEmpty() ? colorsAt(spec) : before) : spec.value("colors").toArray();
    watch(cmd, spec, expected, change, QDeadlineTimer(spec.value("ms").toInt(kDefaultWaitMs)), extra);
  }

  void watch(const QJsonObject& cmd, const QJsonObject& spec, const QJsonArray& expected, bool change,
             QDeadlineTimer deadline, const QJsonObject& extra) {
    const int tolerance = spec.value("tolerance").toInt(48);
    const qint64 at = monotonicUs();
    const QJsonArray seen = colorsAt(spec);
    bool done = seen.size() == expected.size();
    bool anyDiffers = false;
    for (qsizetype i = 0; done && i < seen.size(); ++i) {
      const bool close = near(seen[i].toString(), expected[i].toString(), change ? 0 : tolerance);
      anyDiffers = anyDiffers || !close;
      if (!change && !close) done = false;
    }
    if (change) done = done && anyDiffers;
    QJsonObject fields = extra;
    fields.insert("colors", seen);
    if (done) {
      fields.insert("at", double(at));
      return reply(cmd, true, fields);
    }
    if (deadline.hasExpired()) return reply(cmd, false, fields);
    // What the sampling itself adds to a time seen: at most the span from
    // the sample before.
    QJsonObject next = extra;
    next.insert("prior", double(at));
    QTimer::singleShot(kSampleMs, this, [=, this] { watch(cmd, spec, expected, change, deadline, next); });
  }

  // How often a part of the screen changes over a span: painted frames, when
  // the program there changes it with every frame.
  void countChanges(const QJsonObject& cmd) {
    const QRect r(point(cmd), QSize(cmd.value("w").toInt(1), cmd.value("h").toInt(1)));
    QDeadlineTimer span(cmd.value("ms").toInt());
    QImage last = x11_.grab(r);
    int changes = 0;
    while (!span.hasExpired()) {
      QImage now = x11_.grab(r);
      if (now != last) ++changes;
      last = std::move(now);
    }
    reply(cmd, true, {{"changes", changes}});
  }

  // The icon once a click reaches it where it stays (support/XPointer.h):
  // the tray may still be putting it in place after it shows it.
  void tray(const QJsonObject& cmd, QDeadlineTimer deadline, std::optional<QPoint> last = {}) {
    const unsigned long icon = x11_.trayIcon(QStringLiteral("quillomere"));
    const auto at = pointer_.takesClick(icon);
    if (at && at == last) {
      const QRect r = pointer_.viewable(icon);
      return reply(cmd, true, {{"x", r.x()}, {"y", r.y()}, {"w", r.width()}, {"h", r.height()}});
    }
    if (deadline.hasExpired()) return reply(cmd, false, {{"windows", x11_.windows()}});
    QTimer::singleShot(kPollMs, this, [this, cmd, deadline, at] { tray(cmd, deadline, at); });
  }

  test::XvfbScreen xvfb_;
  DeskX11 x11_;
  test::XKeyboard keyboard_;
  test::XPointer pointer_;
  DeskAccessibility a11y_;
  ComputerNameService names_;
  QProcess tray_;
  QProcess app_;
  std::deque<QJsonObject> queue_;
  bool busy_ = false;
};

}  // namespace
}  // namespace qm::e2e

int main(int argc, char** argv) {
  qm::x11::initializeXlib();
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  const QCommandLineOption name("name", "the computer's name", "name");
  const QCommandLineOption screen("screen", "the screen's size", "WxH", "1280x720");
  parser.addOption(name);
  parser.addOption(screen);
  parser.process(app);
  const QStringList size = parser.value(screen).split('x');
  qm::e2e::Desk desk(parser.value(name));
  if (!desk.start(QSize(size.value(0).toInt(), size.value(1).toInt()))) return 1;
  qm::e2e::readCommands(
      &desk, [&desk](const QJsonObject& cmd) { desk.handle(cmd); }, [&desk] { desk.stop(); });
  return QCoreApplication::exec();
}
