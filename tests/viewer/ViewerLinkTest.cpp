// The viewer session over a real peer link on the loopback interface: the
// channels the host opens are taken over from the WebRTC thread, reports
// arrive on the main thread, and a dropped session is left alone.
#include "viewer/ViewerSession.h"

#include "core/rtc/TwoPeers.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>

namespace qm {
namespace {

using test::Side;
using test::waitUntil;

// What the host's channels received.
struct HostInbox {
  // Guards `messages`, which the channel callbacks fill while the test's thread reads it.
  std::mutex mutex;
  std::vector<std::pair<QString, ControlMessage>> messages;

  // The label is copied into the callback so that one inbox can tell the channels apart. The
  // callback keeps `this`, so the inbox must live as long as the channels can deliver; the test
  // closes the links and drops the channels before it goes.
  void listen(const std::shared_ptr<DataChannel>& channel) {
    channel->setOnMessage([this, label = channel->label()](const QByteArray& data, bool) {
      if (auto m = ControlMessage::decode(data)) {
        std::lock_guard lock(mutex);
        messages.emplace_back(label, *m);
      }
    });
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  // Returns a copy made under the lock, so the test can look through it while more messages
  // arrive.
  std::vector<std::pair<QString, ControlMessage>> all() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST(ViewerLink, SessionTakesOverTheHostsChannelsAndReportsOnTheMainThread) {
  Side host, viewer;
  ASSERT_TRUE(host.link && viewer.link);
  test::pair(host, viewer);
  auto session = ViewerSession::create(viewer.link);

  // Stays true once a single callback has run on another thread, so one check after all the
  // traffic covers every callback before it.
  bool offMain = false;
  auto onMain = [&] { offMain |= QThread::currentThread() != QCoreApplication::instance()->thread(); };
  std::vector<PeerConnectionState> states;
  QList<DisplayDescriptor> displays;
  QStringList clipboard;
  int cursors = 0, ready = 0;
  session->onState = [&](PeerConnectionState s) {
    onMain();
    states.push_back(s);
  };
  session->onDisplays = [&](const QList<DisplayDescriptor>& d, quint32) {
    onMain();
    displays = d;
  };
  session->onClipboard = [&](const QString& t) {
    onMain();
    clipboard.append(t);
  };
  session->onCursor = [&](double, double) {
    onMain();
    ++cursors;
  };
  session->onChannelsReady = [&] {
    onMain();
    ++ready;
  };
  // Asked for before any channel exists.
  session->send(ControlMessage::Viewport{1920, 1200});
  session->send(ControlMessage::Retina{1440, 900});

  auto ctl = host.link->createDataChannel("ctl", DataChannelInit{});
  auto mv = host.link->createDataChannel("mv", DataChannelInit{false, 0});
  ASSERT_TRUE(ctl && mv);
  // The inbox listens before the offer is made, so the first messages cannot arrive unheard.
  HostInbox inbox;
  inbox.listen(ctl);
  inbox.listen(mv);
  host.link->makeOffer();

  ASSERT_TRUE(waitUntil([&] { return inbox.size() >= 2; }));
  auto got = inbox.all();
  // The requests made before any channel existed were kept, and they come out on "ctl" in the
  // order they were sent.
  EXPECT_EQ(got[0], (std::pair<QString, ControlMessage>{"ctl", ControlMessage::Viewport{1920, 1200}}));
  EXPECT_EQ(got[1], (std::pair<QString, ControlMessage>{"ctl", ControlMessage::Retina{1440, 900}}));
  // Ready needs "mv" open as well, which may come after "ctl" has delivered.
  ASSERT_TRUE(waitUntil([&] { return ready > 0; }));
  EXPECT_EQ(ready, 1);
  ASSERT_TRUE(
      waitUntil([&] { return std::count(states.begin(), states.end(), PeerConnectionState::Connected); }));

  // The viewer's report of readiness speaks for its own end; the host's end of "mv" must be open
  // too before the host sends on it.
  ASSERT_TRUE(waitUntil([&] { return mv->isOpen(); }));
  ctl->send(*ControlMessage(ControlMessage::Displays{{DisplayDescriptor{3, "Main"}}, 3}).encode());
  ctl->send(*ControlMessage(ControlMessage::Clipboard{"from host"}).encode());
  mv->send(*ControlMessage(ControlMessage::Cursor{0.5, 0.5}).encode());
  ASSERT_TRUE(waitUntil([&] { return !displays.isEmpty() && !clipboard.isEmpty() && cursors > 0; }));
  EXPECT_EQ(clipboard, QStringList{"from host"});

  session->send(InputEvent(InputEvent::MoveTo{0.25, 0.75}));
  session->send(InputEvent(InputEvent::Key{8, true}));
  ASSERT_TRUE(waitUntil([&] { return inbox.size() >= 4; }));
  got = inbox.all();
  // The two events travel on different channels and may arrive in either order, so the check takes
  // whichever of the two entries is not from "mv".
  EXPECT_EQ(got[2].first == "mv" ? got[3].first : got[2].first, "ctl");
  EXPECT_TRUE(std::any_of(got.begin() + 2, got.end(), [](const auto& e) {
    return e.first == "mv" &&
           e.second == ControlMessage(ControlMessage::Input{InputEvent::MoveTo{0.25, 0.75}});
  }));
  EXPECT_FALSE(offMain);

  // Dropped while the host goes on sending: nothing reaches the old callbacks.
  int late = 0;
  // Counts whatever still gets through. It is set before detach(), so a message that reached the
  // old session would show.
  session->onClipboard = [&](const QString&) { ++late; };
  session->detach();
  session.reset();
  for (int i = 0; i < 20; ++i) ctl->send(*ControlMessage(ControlMessage::Clipboard{"late"}).encode());
  // Keeps the event loop running for 200 ms, so deliveries already queued for the main thread get
  // their chance to arrive.
  QTest::qWait(200);
  EXPECT_EQ(late, 0);

  // Both links are closed before the channels and then the links themselves are released.
  viewer.link->close();
  host.link->close();
  ctl.reset();
  mv.reset();
  viewer.link.reset();
  host.link.reset();
}

}  // namespace
}  // namespace qm
