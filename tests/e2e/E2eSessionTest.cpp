// A connected session between a host and a viewer in processes of their own:
// the host's Xvfb screen arrives as video, and the viewer's input, clipboard
// and the host's focused text field cross over the peer link.
#include "E2eWorld.h"

#include <QColor>
#include <QRect>
#include <QTest>

// Xlib last: its macros clash with other headers.
#include "host/XvfbScreen.h"

namespace qm::e2e {
namespace {

using Session = E2eWorld;

// Wire key codes.
constexpr int kKeyA = 0, kKeyH = 4, kKeyI = 34, kKeyShift = 56;

TEST_F(Session, TheHostsScreenArrivesAsVideoAndChangesWithTheViewersInput) {
  const QRect window(200, 100, 800, 480);
  auto paint = startDesktopPeer({"paint", QString::number(window.x()), QString::number(window.y()),
                                 QString::number(window.width()), QString::number(window.height())});
  ASSERT_TRUE(paint->waitLine("painted 0"));
  connectPaired();
  ASSERT_EQ(phase(), "connected");

  // The display list names the shared screen at its size.
  const auto displays = viewer->waitLatest(
      "displays", [](const QJsonObject& o) { return !o.value("displays").toArray().isEmpty(); });
  ASSERT_TRUE(displays);
  const QJsonObject shared = displays->value("displays").toArray().at(0).toObject();
  EXPECT_EQ(shared.value("w").toInt(), kScreen.width());
  EXPECT_EQ(shared.value("h").toInt(), kScreen.height());

  // The quadrants' centres and a point outside the window (the black root).
  const QPointF q = {window.width() / 4.0, window.height() / 4.0};
  const QPointF tl = window.topLeft() + q, tr = tl + QPointF(2 * q.x(), 0), br = tl + 2 * q,
                bl = tl + QPointF(0, 2 * q.y());
  viewer->send({{"cmd", "probe"}, {"points", QJsonArray{at(tl), at(tr), at(br), at(bl), at({40, 40})}}});
  const auto first = waitColors({Qt::red, Qt::green, Qt::blue, Qt::white, Qt::black});
  ASSERT_TRUE(first)
      << viewer->latest("frame")->value("colors").toVariant().toStringList().join(' ').toStdString();
  EXPECT_EQ(first->value("w").toInt(), kScreen.width());
  EXPECT_EQ(first->value("h").toInt(), kScreen.height());

  // A click in the window turns the quadrants; so does a key. (Away from the
  // probes: the pointer is part of the picture.)
  ASSERT_TRUE(clickAt(window.topLeft() + QPointF(20, 20)));
  ASSERT_TRUE(paint->waitLine("painted 1"));
  EXPECT_TRUE(waitColors({Qt::green, Qt::blue, Qt::white, Qt::red, Qt::black}));
  ASSERT_TRUE(tap(kKeyA));
  ASSERT_TRUE(paint->waitLine("painted 2"));
  EXPECT_TRUE(waitColors({Qt::blue, Qt::white, Qt::red, Qt::green, Qt::black}));
}

// The memory benchmarks measure the host agent for the program: it allocates
// as the program does, its threads (the encoder's among them) sharing
// malloc's arenas while a session streams.
TEST_F(Session, TheStreamingHostAgentsThreadsShareTheProgramsArenas) {
  const QRect window(0, 0, kScreen.width(), kScreen.height());
  auto paint = startDesktopPeer({"paint", "0", "0", QString::number(window.width()),
                                 QString::number(window.height()), "animate"});
  ASSERT_TRUE(paint->waitLine("painted 0"));
  connectPaired();
  ASSERT_EQ(phase(), "connected");
  ASSERT_TRUE(viewer->waitLatest("frame", [](const QJsonObject& o) { return o.value("w").toInt() > 0; }));
  host->send({{"cmd", "state"}});
  const auto state = host->waitEvent("state");
  ASSERT_TRUE(state);
  EXPECT_GE(state->value("mallocArenas").toInt(), 1);
  EXPECT_LE(state->value("mallocArenas").toInt(), 2);
}

// In a Wayland session the host's X11 capture would see only X11 programs:
// a viewer that connects is told that the picture is blocked and gets none.
// The viewer role works there as anywhere.
TEST_F(Session, AHostInAWaylandSessionTellsTheViewerThatThePictureIsBlocked) {
  QProcessEnvironment wayland;
  wayland.insert("XDG_SESSION_TYPE", "wayland");
  wayland.insert("WAYLAND_DISPLAY", "wayland-0");
  startHost(wayland);
  startViewer(wayland);
  ASSERT_TRUE(signedIn(host) && signedIn(viewer));
  const QString hostID = pair();
  ASSERT_TRUE(hostIs(viewer, hostID, "online"));

  viewer->send({{"cmd", "connect"}, {"host", hostID}});
  ASSERT_TRUE(viewer->waitLatest(
      "captureBlocked", [](const QJsonObject& o) { return isEvent(o, "blocked", true); }, 30000));
  EXPECT_EQ(phase(), "connected");
  EXPECT_TRUE(
      host->waitLatest("captureBlocked", [](const QJsonObject& o) { return isEvent(o, "blocked", true); }));
  EXPECT_FALSE(viewer->latest("displays") &&
               !viewer->latest("displays")->value("displays").toArray().isEmpty());
  viewer->send({{"cmd", "frames"}});
  const auto frames = viewer->waitEvent("frames");
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->value("count").toInt(), 0);
}

TEST_F(Session, MouseKeysAndTextReachAnXClientAtTheirPlace) {
  const QRect window(300, 200, 400, 300);
  auto peer = startDesktopPeer({"input", QString::number(window.x()), QString::number(window.y()),
                                QString::number(window.width()), QString::number(window.height())});
  ASSERT_TRUE(peer->waitLine("ready"));
  connectPaired();
  ASSERT_EQ(phase(), "connected");

  // Buttons at a normalised position land on that pixel.
  const QPointF spot(500, 400);
  const double x = spot.x() / kScreen.width(), y = spot.y() / kScreen.height();
  ASSERT_TRUE(sendFromViewer(wire::button("right", true, x, y)));
  ASSERT_TRUE(sendFromViewer(wire::button("right", false, x, y)));
  EXPECT_TRUE(peer->waitLine("press right 500 400"));
  EXPECT_TRUE(peer->waitLine("release right 500 400"));
  // A move on "mv" arrives as pointer motion and comes back as the cursor.
  ASSERT_TRUE(sendFromViewer(wire::moveTo(600.0 / kScreen.width(), 450.0 / kScreen.height())));
  EXPECT_TRUE(peer->waitLine("move 600 450"));
  EXPECT_TRUE(viewer->waitEvent("cursor", [](const QJsonObject& o) {
    return std::abs(o.value("x").toDouble() - 600.0 / kScreen.width()) < 0.002 &&
           std::abs(o.value("y").toDouble() - 450.0 / kScreen.height()) < 0.002;
  }));

  // Keys, with a held modifier, then text beyond the keyboard, type into the
  // focused line edit.
  ASSERT_TRUE(sendFromViewer(wire::button("left", true, (window.x() + 50.0) / kScreen.width(),
                                          (window.y() + 8.0) / kScreen.height())));
  ASSERT_TRUE(sendFromViewer(wire::button("left", false, (window.x() + 50.0) / kScreen.width(),
                                          (window.y() + 8.0) / kScreen.height())));
  ASSERT_TRUE(sendFromViewer(wire::key(kKeyShift, true)));
  ASSERT_TRUE(tap(kKeyH));
  ASSERT_TRUE(sendFromViewer(wire::key(kKeyShift, false)));
  ASSERT_TRUE(tap(kKeyI));
  ASSERT_TRUE(sendFromViewer(wire::text(QStringLiteral(" héllo ✓"))));
  const QByteArray expected = QStringLiteral("Hi héllo ✓").toUtf8().toBase64();
  EXPECT_TRUE(peer->waitLine("text " + expected)) << peer->lines().join('\n').toStdString();
}

TEST_F(Session, TheDesktopTilesSwitchTheHostsWorkspaceAndOnlyWhatItTakesIsOffered) {
  connectPaired();
  ASSERT_EQ(phase(), "connected");
  // The window manager here has workspaces; no shell offers an overview.
  const auto offered = viewer->waitLatest("desktopActions", [](const QJsonObject& o) {
    return o.value("actions").toArray() == QJsonArray{"previous", "next"};
  });
  ASSERT_TRUE(offered) << "the host never said what it takes";
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->currentDesktop() == 0; }, AgentProcess::kWaitMs));

  viewer->send({{"cmd", "desktop"}, {"action", "next"}});
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->currentDesktop() == 1; }, AgentProcess::kWaitMs));
  viewer->send({{"cmd", "desktop"}, {"action", "previous"}});
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen->currentDesktop() == 0; }, AgentProcess::kWaitMs));
}

TEST_F(Session, ClipboardTextCrossesBothWays) {
  connectPaired();
  ASSERT_EQ(phase(), "connected");

  // Viewer to host: the host owns the CLIPBOARD with the text.
  const QString fromViewer = QStringLiteral("from the viewer ✓\nsecond line");
  ASSERT_TRUE(sendFromViewer(wire::clipboard(fromViewer)));
  bool arrived = false;
  for (int i = 0; i < 20 && !arrived; ++i) {
    auto get = startDesktopPeer({"clip-get"});
    const auto line = get->waitLine("clip", 5000);
    arrived = line && *line == "clip " + fromViewer.toUtf8().toBase64();
    if (!arrived) QTest::qWait(250);
  }
  EXPECT_TRUE(arrived);

  // Host to viewer: another program copies; the host's poll passes it on.
  const QString fromHost = QStringLiteral("copied on the host");
  auto set = startDesktopPeer({"clip-set", QString::fromLatin1(fromHost.toUtf8().toBase64())});
  ASSERT_TRUE(set->waitLine("owned"));
  EXPECT_TRUE(
      viewer->waitEvent("clipboard", [&](const QJsonObject& o) { return o.value("text") == fromHost; }));
}

TEST_F(Session, TheFocusedTextFieldOfAQtWindowIsReported) {
  auto peer = startDesktopPeer({"focus", "100", "120"});
  ASSERT_TRUE(peer->waitLine("ready"));
  connectPaired();
  ASSERT_EQ(phase(), "connected");

  peer->sendLine("focus edit");
  ASSERT_TRUE(peer->waitLine("focused edit"));
  peer->sendLine("geom edit");
  const auto geom = peer->waitLine("geom edit");
  ASSERT_TRUE(geom);
  const QList<QByteArray> g = geom->split(' ');
  const QRectF edit(g[2].toInt(), g[3].toInt(), g[4].toInt(), g[5].toInt());
  // Active, with a rectangle on the line edit (the field or its caret).
  const auto focus =
      viewer->waitEvent("textFocus", [](const QJsonObject& o) { return o.value("active").toBool(); });
  ASSERT_TRUE(focus);
  const QJsonArray r = focus->value("rect").toArray();
  ASSERT_EQ(r.size(), 4);
  const QPointF centre((r[0].toDouble() + r[2].toDouble() / 2) * kScreen.width(),
                       (r[1].toDouble() + r[3].toDouble() / 2) * kScreen.height());
  EXPECT_TRUE(edit.adjusted(-4, -4, 4, 4).contains(centre))
      << centre.x() << "," << centre.y() << " not in " << geom->toStdString();

  // A button is no text field.
  peer->sendLine("focus button");
  EXPECT_TRUE(
      viewer->waitEvent("textFocus", [](const QJsonObject& o) { return !o.value("active").toBool(); }));
}

// Without any monitor the host makes a virtual display of its own and shares
// it.
TEST_F(Session, AHostWithoutMonitorSharesAVirtualDisplay) {
  ASSERT_TRUE(screen->outputOff());
  connectPaired();
  ASSERT_EQ(phase(), "connected");
  const auto displays = viewer->latest("displays");
  ASSERT_TRUE(displays);
  const QJsonObject shared = displays->value("displays").toArray().at(0).toObject();
  EXPECT_EQ(shared.value("name").toString(), "Quillomere");
  EXPECT_TRUE(shared.value("virtual").toBool());
  EXPECT_EQ(shared.value("w").toInt(), 1920);
  EXPECT_EQ(shared.value("h").toInt(), 1080);
  viewer->send({{"cmd", "probe"}, {"points", QJsonArray{QJsonArray{0.5, 0.5}}}});
  const auto frame = viewer->waitEvent("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->value("w").toInt(), 1920);
  EXPECT_EQ(frame->value("h").toInt(), 1080);
}

}  // namespace
}  // namespace qm::e2e
