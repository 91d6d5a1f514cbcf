/*
 * Drives two desktops and a signal relay through a whole session: pairing, connecting,
 * disconnecting and quitting. The constructor prepares certificates, an optional network namespace
 * and the command prefix for the programs, then launches the relay and both desks. start() waits
 * for them and fills relayURL, which both launch steps need, so it comes first. Each later step
 * finds nodes in the accessibility trees, clicks or types at their centres and waits for the
 * visible result. A failed step carries the desk's window tree as its message.
 */
#include "AppRoad.h"

#include <QJsonDocument>

#include <ostream>

namespace qm::e2e {

namespace {

// Generous: other builds and tests load the machine while these run.
constexpr int kAnswerMs = 60000;
constexpr int kQuitMs = 30000;

// Three groups of four digits or capitals, as in "A1B2-C3D4-E5F6". pair() recognises the code's
// label by this form and types the label's whole name, so the label may hold nothing but the code.
const QString kCodePattern = QStringLiteral("^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$");

// A failure with what the desktop's windows show.
Step failed(UserDesk& desk, const char* what) {
  // The tree is asked for now, after the step has failed, so it shows the windows as they are at
  // this moment and not as they were when the wait began.
  return ::testing::AssertionFailure()
         << what << "\n---- " << desk.name().toStdString() << "'s windows ----\n"
         << desk.tree().toStdString();
}

// A window of the program as a screen reader finds it: all are titled
// "Quillomere" and say which they are.
QJsonObject window(const QString& description) {
  // The shared title cannot tell the windows apart, so the description is added as a further
  // condition.
  QJsonObject step = node("frame", "Quillomere");
  step.insert("description", description);
  return step;
}

// The tray's panel: a window of its own under the tray icon.
const QJsonObject kPanel = window("Tray panel");

// Naming the panel as the first step ties the search to it, so that a node of the same name in
// another window is not meant.
Path inPanel(const QJsonObject& step) {
  return {kPanel, step};
}

}  // namespace

// Any early return leaves the reason in unavailable_ and relay, host and viewer null. Check
// unavailable() before start(), which dereferences all three.
AppRoad::AppRoad(QSize hostScreen, QSize viewerScreen, RelayReach reach)
    : hostScreen_(hostScreen), reach_(reach) {
  RelayOptions options;
  if (reach != RelayReach::Loopback) {
    ca_ = std::make_unique<test::TestCa>(
        QStringList{"localhost", "127.0.0.1", QString::fromLatin1(PrivateNetwork::kAddress)});
    if (!ca_->ok()) {
      unavailable_ = ca_->error();
      return;
    }
    // An empty answer means the test's CA can be trusted here. The assignment clears or fills
    // unavailable_ and the condition then reads it; the namespace check below works the same way.
    if (unavailable_ = ca_->cannotTrustHere(); !unavailable_.isEmpty()) return;
    options.certificate = ca_->certificateFile();
    options.key = ca_->keyFile();
    if (reach == RelayReach::Tls) options.host = QStringLiteral("localhost");
  }
  if (reach == RelayReach::TlsOnANetwork) {
    network_ = std::make_unique<PrivateNetwork>();
    if (unavailable_ = network_->unavailable(); !unavailable_.isEmpty()) return;
    options.host = QString::fromLatin1(PrivateNetwork::kAddress);
    // The relay and the programs; their desktops stay outside, where their
    // X servers' numbers are known to all (the programs reach them, and
    // their buses, through files).
    options.prefix = network_->prefix();
    // The relay and the programs get the same prefix, since an address inside the namespace can be
    // reached only from within it.
    appPrefix_ = network_->prefix();
  }
  // Into the network first: only the machine's own user may enter it.
  if (ca_) appPrefix_ += ca_->trusting({});
  relay = launchRelay(QStringLiteral(QM_SIGNAL_RELAY_PROGRAM), options);
  // Both desktops come up side by side.
  host = std::make_unique<UserDesk>(QStringLiteral("Studio"), hostScreen);
  viewer = std::make_unique<UserDesk>(QStringLiteral("Laptop"), viewerScreen);
}

// This body runs before the members are destroyed, so the desks and the relay are told to end
// while the CA and the namespace still exist. After an early return in the constructor all three
// pointers are null, which reset() and the check allow for.
AppRoad::~AppRoad() {
  // The applications (if still running) and the desktops, then the relay.
  viewer.reset();
  host.reset();
  if (relay) {
    relay->terminate();
    relay->waitFinished(3000);
  }
}

Step AppRoad::start() {
  // The URL is known only once the relay reports that it listens, and a relay that fails to start
  // shows up here as a missing address.
  const auto address = relayListening(*relay, 10000);
  if (!address) return ::testing::AssertionFailure() << "no relay: " << relay->errorOutput().toStdString();
  relayURL = address->url;
  // The name its certificate is for, as a person would write it.
  if (reach_ == RelayReach::Tls) relayURL.setHost(QStringLiteral("localhost"));
  // Both desks were started in the constructor, so waiting for one after the other takes about as
  // long as the slower one needs.
  for (UserDesk* d : {host.get(), viewer.get()})
    if (!d->waitReady())
      return ::testing::AssertionFailure() << d->name().toStdString() << "'s desktop did not start:\n"
                                           << d->process().errorOutput().toStdString();
  return ::testing::AssertionSuccess();
}

Step AppRoad::launchHost() {
  if (!host->launch({}, relayURL, address(), appPrefix_))
    return ::testing::AssertionFailure() << "the host's program did not start";
  if (!host->trayIcon()) return failed(*host, "no tray icon");
  // A first start opens the setup window; "Done" closes it.
  const Path done{window("Setup guide"), node("push button", "Done")};
  // The click alone proves little: only when the button is gone has the window closed and stopped
  // covering what later steps click.
  if (!host->clickOn(done) || !host->gone(done)) return failed(*host, "the setup window did not close");
  return ::testing::AssertionSuccess();
}

Step AppRoad::launchViewer() {
  if (!viewer->launch({"--viewer"}, relayURL, address(), appPrefix_))
    return ::testing::AssertionFailure() << "the viewer did not start";
  if (!viewer->find({window("Computer list"), node("push button", "Add Computer")}))
    return failed(*viewer, "no window of paired computers");
  return ::testing::AssertionSuccess();
}

Step AppRoad::openTrayPanel(UserDesk& desk) {
  // A time of 0 asks about the present state without waiting for the panel to appear. An open
  // panel is left alone, so the icon is not clicked a second time.
  if (desk.find({kPanel}, 0)) return ::testing::AssertionSuccess();
  const auto icon = desk.trayIcon();
  if (!icon) return failed(desk, "no tray icon");
  if (!desk.click(icon->center()) || !desk.find({kPanel}))
    return failed(desk, "the tray's panel did not open");
  return ::testing::AssertionSuccess();
}

Step AppRoad::closePopup(UserDesk& desk, const Path& inside) {
  // A popup that is already gone counts as success. Otherwise the node found also supplies the
  // point that goes with the Escape key.
  const auto popup = desk.find(inside, 0);
  if (!popup) return ::testing::AssertionSuccess();
  if (!desk.keys("Escape", centre(*popup)) || !desk.gone(inside))
    return failed(desk, "the popup did not close");
  return ::testing::AssertionSuccess();
}

// Needs both programs launched. The code travels from the host's label to the viewer's field, the
// host approves, and both lists are checked. On success the host's tray panel is closed again, so
// the next step starts from a clear desktop.
Step AppRoad::pair() {
  // The host opens a code in its panel.
  if (Step s = openTrayPanel(*host); !s) return s;
  if (!host->clickOn(inPanel(enabled(node("push button", "Add device")))))
    return failed(*host, "no \"Add device\" in the panel");
  const auto code = host->find(inPanel(node("label", kCodePattern, "regex")));
  if (!code) return failed(*host, "no pairing code in the panel");
  host->screenshot(QStringLiteral("e2e-app-host-pairing-code"));

  // The viewer types it in its pairing sheet.
  const Path field{node("text", "Pairing code")};
  if (!viewer->clickOn({node("push button", "Enter pairing code")}))
    return failed(*viewer, "no pairing sheet");
  // The field is looked up separately from the click because its centre is needed again for
  // typing.
  const auto entry = viewer->find(field);
  if (!entry || !viewer->click(centre(*entry))) return failed(*viewer, "no pairing sheet");
  if (!viewer->type(code->value("name").toString(), centre(*entry)) ||
      !viewer->clickOn({enabled(node("push button", "Pair"))}))
    return failed(*viewer, "the code could not be entered");

  // The host is asked, naming the viewer's computer, and allows.
  const Path question{node("label", "Allow “", "prefix")};
  // Only the beginning of the question is matched here, because the rest depends on the viewer's
  // name. With the desk "Laptop" the label must start with "Allow “" and, by the check below,
  // contain "Laptop".
  const auto asked = host->find(question, kAnswerMs);
  if (!asked) return failed(*host, "the host did not ask");
  if (!asked->value("name").toString().contains(viewer->name()))
    return failed(*host, "the question does not name the viewer's computer");
  // The panel opened for the code may still hold the pointer, and then the click on "Allow" would
  // not reach the question.
  if (Step s = closePopup(*host, {kPanel}); !s) return s;
  host->screenshot(QStringLiteral("e2e-app-host-approval"));
  if (!host->clickOn({node("push button", "Allow")}) || !host->gone(question))
    return failed(*host, "the question was not answered");

  // Each lists the other: the viewer the host, online; the host the viewer
  // among its paired devices.
  if (!viewer->gone(field, kAnswerMs)) return failed(*viewer, "the pairing sheet stayed open");
  // The host's name can appear before its state is known, so "Online" has the longer wait.
  if (!viewer->find({node("label", host->name(), "contains")}) ||
      !viewer->find({node("label", "Online")}, kAnswerMs))
    return failed(*viewer, "the viewer does not list the host as online");
  viewer->screenshot(QStringLiteral("e2e-app-viewer-paired"));
  if (Step s = openTrayPanel(*host); !s) return s;
  if (!host->find(inPanel(node("label", viewer->name(), "contains"))))
    return failed(*host, "the host does not list the viewer");
  host->screenshot(QStringLiteral("e2e-app-host-paired"));
  return closePopup(*host, {kPanel});
}

// The button must be enabled before it is clicked. `view` is written only on success; on failure
// it keeps the caller's value.
Step AppRoad::connect(QRect* view, qint64* clickedUs) {
  const auto button = viewer->find({enabled(node("push button", "Connect"))});
  if (!button || !viewer->click(centre(*button), 1, clickedUs)) return failed(*viewer, "no \"Connect\"");
  const auto screen = viewer->find({node("", "Remote screen")}, kAnswerMs);
  if (!screen) return failed(*viewer, "no session window with the remote screen");
  *view = rect(*screen);
  return ::testing::AssertionSuccess();
}

Step AppRoad::disconnect() {
  if (!viewer->clickOn({node("", "Controls")})) return failed(*viewer, "no floating control");
  const auto leave = viewer->find({node("push button", "Disconnect")});
  if (!leave) return failed(*viewer, "no \"Disconnect\" in the session panel");
  viewer->screenshot(QStringLiteral("e2e-app-viewer-session-panel"));
  if (!viewer->click(centre(*leave))) return failed(*viewer, "no click");
  // The remote screen's node going away is taken as the sign that the session window has closed.
  if (!viewer->gone({node("", "Remote screen")})) return failed(*viewer, "the session window stayed");
  return ::testing::AssertionSuccess();
}

Step AppRoad::quit(UserDesk& desk) {
  if (Step s = openTrayPanel(desk); !s) return s;
  if (!desk.clickOn(inPanel(node("push button", "More")))) return failed(desk, "no \"More\" in the panel");
  if (!desk.clickOn({node("menu item", "Quit Quillomere")})) return failed(desk, "no \"Quit Quillomere\"");
  if (!desk.clickOn({node("push button", "Quit")})) return failed(desk, "no confirmation to quit");
  // No value means that no ordinary exit was seen in time, which is told apart from a program that
  // ended with a code other than 0.
  const auto code = desk.waitExit(kQuitMs);
  if (!code) return failed(desk, "the program did not end by itself");
  if (*code != 0) return ::testing::AssertionFailure() << "the program ended with exit code " << *code;
  return ::testing::AssertionSuccess();
}

QPoint AppRoad::onViewer(const QRect& view, QPoint hostPixel) const {
  // The picture keeps its proportions and is centred, so the smaller scale counts and the rest is
  // border. For a 1280x720 host in a view of 1920x1200 at 0,0, s is 1.5 and top is 60; host pixel
  // 100,50 lands at 150,135. Adding 0.5 aims at the pixel's middle.
  const double s =
      std::min(double(view.width()) / hostScreen_.width(), double(view.height()) / hostScreen_.height());
  const double left = view.x() + (view.width() - hostScreen_.width() * s) / 2;
  const double top = view.y() + (view.height() - hostScreen_.height() * s) / 2;
  return {int(left + (hostPixel.x() + 0.5) * s), int(top + (hostPixel.y() + 0.5) * s)};
}

void AppRoad::report(std::ostream& out, const QString& label) {
  for (UserDesk* d : {host.get(), viewer.get()}) {
    // Pictures and trees need a desk that answers; one that is missing or never became ready is
    // passed over here.
    if (!d || !d->ready()) continue;
    const QString shot = QStringLiteral("e2e-app-%1-%2").arg(label, d->name().toLower());
    d->screenshot(shot);
    out << "---- " << d->name().toStdString() << "'s windows (picture: " << shot.toStdString()
        << ".png) ----\n"
        << d->tree().toStdString() << QJsonDocument(d->windows()).toJson().toStdString();
  }
  // The output needs no ready desk, so one that failed to start still shows what it printed.
  for (UserDesk* d : {host.get(), viewer.get()})
    if (d)
      out << "---- " << d->name().toStdString() << "'s output ----\n"
        << d->process().errorOutput().toStdString() << '\n';
  if (relay) out << "---- relay ----\n" << relay->errorOutput().toStdString() << '\n';
}

}  // namespace qm::e2e
