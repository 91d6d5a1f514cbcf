// The viewer's data-channel endpoint against fake channels and a hand-drained main queue.
#include "viewer/ViewerSession.h"

#include "ViewerFakes.h"
#include "core/Log.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm {
namespace {

using test::FakeDataChannel;
using test::FakePeerLink;
using test::ManualQueue;
using State = DataChannel::State;

// Dereferences the optional result, so it may be used only with messages that can be encoded.
QByteArray encode(const ControlMessage& m) {
  return *m.encode();
}

// The session is built from the link and the queue, so both are declared before it: members are
// initialized in that order and destroyed in reverse.
struct SessionFixture : ::testing::Test {
  SessionFixture()
      : link(std::make_shared<FakePeerLink>()), session(ViewerSession::create(link, queue.post())) {}

  std::shared_ptr<FakeDataChannel> announce(const char* label, State state) {
    auto channel = std::make_shared<FakeDataChannel>(label, state);
    link->announce(channel);
    // The session takes up an announced channel through the main queue, so without the drain it
    // would not know the channel when this returns.
    queue.drain();
    return channel;
  }

  ManualQueue queue;
  std::shared_ptr<FakePeerLink> link;
  std::shared_ptr<ViewerSession> session;
};

TEST_F(SessionFixture, RequestsMadeBeforeControlOpensWaitAndOnlyTheLastOfEachKindGoesOut) {
  auto ctl = announce("ctl", State::Connecting);
  session->send(ControlMessage::Viewport{1280, 800});
  // Takes the place of the 1280 by 800 request, which is never sent.
  session->send(ControlMessage::Viewport{2560, 1600});
  session->send(ControlMessage::Retina{1440, 900});
  // Neither waits: they are lost.
  session->send(ControlMessage::SelectDisplay{7});
  session->send(ControlMessage::Clipboard{"x"});
  EXPECT_TRUE(ctl->sent.isEmpty());

  ctl->setState(State::Open);
  queue.drain();
  // One message of each kind: the later viewport and the single retina request. The display
  // selection and the clipboard text are absent because they were dropped when they were made.
  EXPECT_EQ(ctl->sent, (QList<QByteArray>{encode(ControlMessage::Viewport{2560, 1600}),
                                          encode(ControlMessage::Retina{1440, 900})}));

  // Nothing is held twice: a second opening sends nothing more.
  ctl->setState(State::Open);
  queue.drain();
  EXPECT_EQ(ctl->sent.size(), 2);
}

TEST_F(SessionFixture, ControlAlreadyOpenWhenAnnouncedFlushesDuringTheAttachment) {
  // Asked for first but sent second: held requests go out in a fixed order, viewport before
  // retina, whatever the order of the calls.
  session->send(ControlMessage::Retina{0, 0});
  session->send(ControlMessage::Viewport{640, 480});
  auto ctl = announce("ctl", State::Open);
  EXPECT_EQ(ctl->sent, (QList<QByteArray>{encode(ControlMessage::Viewport{640, 480}),
                                          encode(ControlMessage::Retina{0, 0})}));
}

// Pointer motion prefers "mv", and an absolute move falls back to "ctl" when "mv" is not open.
// Keys and buttons use "ctl" alone, so a key with "mv" open and "ctl" closed is dropped. Any state
// other than Open counts as unusable.
TEST_F(SessionFixture, InputGoesOnTheRightChannelOrIsDropped) {
  const InputEvent move = InputEvent::MoveTo{0.5, 0.25};
  const InputEvent rel = InputEvent::MoveBy{3, -4};
  const InputEvent key = InputEvent::Key{8, true};
  const InputEvent click = InputEvent::Button{MouseButton::left, true, 0.1, 0.2};
  struct Case {
    InputEvent event;
    State mv, ctl;
    const char* expected;  // "mv", "ctl" or "" (dropped)
  } cases[] = {
      {move, State::Open, State::Open, "mv"},      {rel, State::Open, State::Closed, "mv"},
      {move, State::Closing, State::Open, "ctl"},  {move, State::Closed, State::Closed, ""},
      {key, State::Open, State::Open, "ctl"},      {key, State::Open, State::Closed, ""},
      {click, State::Open, State::Connecting, ""}, {click, State::Closed, State::Open, "ctl"},
  };
  for (const Case& c : cases) {
    // A new link and session for each case, hiding the fixture's own, so no channel or frame
    // carries over.
    auto link = std::make_shared<FakePeerLink>();
    auto s = ViewerSession::create(link, queue.post());
    auto mv = std::make_shared<FakeDataChannel>("mv", c.mv);
    auto ctl = std::make_shared<FakeDataChannel>("ctl", c.ctl);
    link->announce(mv);
    link->announce(ctl);
    queue.drain();
    s->send(c.event);
    const QByteArray bytes = encode(ControlMessage::Input{c.event});
    const QString where = mv->sent.contains(bytes) ? "mv" : ctl->sent.contains(bytes) ? "ctl" : "";
    EXPECT_EQ(where, QString(c.expected)) << "case " << (&c - cases);
    // The lookup above stops at the first channel that has the bytes; the total shows that the
    // event did not go out on both.
    EXPECT_EQ(mv->sent.size() + ctl->sent.size(), where.isEmpty() ? 0 : 1);
  }
}

TEST_F(SessionFixture, ChannelsReadyOnceBothAreKnownInEitherOrder) {
  int ready = 0;
  session->onChannelsReady = [&] { ++ready; };
  // Being known is enough: both channels are still connecting when the callback fires, so it does
  // not promise that anything can be sent yet.
  announce("mv", State::Connecting);
  announce("data", State::Open);  // another label does not count
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(link->statsLogStarts, 0);
  announce("ctl", State::Connecting);
  EXPECT_EQ(ready, 1);
  // Statistics logging starts at the same moment as the callback, once, and not for the first
  // channel alone.
  EXPECT_EQ(link->statsLogStarts, 1);
  ASSERT_NE(session->control(), nullptr);
  EXPECT_EQ(session->control()->label(), "ctl");
  EXPECT_EQ(session->motion()->label(), "mv");

  // The statistics lines go to the viewer log.
  log::TestSink sink;
  link->statsLine("stats path=local");
  EXPECT_EQ(sink.count(log::Category::Viewer, "stats path=local"), 1);
}

TEST_F(SessionFixture, MessagesFromTheHostReachTheirCallbacks) {
  auto ctl = announce("ctl", State::Open);
  std::vector<QString> got;
  std::optional<TextFocus> focus;
  session->onClipboard = [&](const QString& t) {
    got.push_back("clipboard " + QString::number(t.toUtf8().size()));
  };
  session->onDisplays = [&](const QList<DisplayDescriptor>& d, quint32 cur) {
    got.push_back(QString("displays %1 %2").arg(d.size()).arg(cur));
  };
  // The numbers are printed in their shortest form, so 2.0 reads as "2" in the expected text.
  session->onCursor = [&](double x, double y) { got.push_back(QString("cursor %1 %2").arg(x).arg(y)); };
  session->onCaptureBlocked = [&] { got.push_back("blocked"); };
  session->onCaptureResumed = [&] { got.push_back("resumed"); };
  session->onTextFocus = [&](const TextFocus& f) {
    got.push_back("focus");
    focus = f;
  };

  // The limit counts UTF-8 bytes: 87,381 three-byte characters and one ASCII make 262,144.
  const QString atLimit = QString(87381, QChar(0x20AC)) + "a";
  auto displays = [](qsizetype count) {
    ControlMessage::Displays m;
    for (quint32 id = 1; id <= quint32(count); ++id)
      m.displays.append({id, QStringLiteral("Display %1").arg(id)});
    m.current = 1;
    return encode(m);
  };
  // A message of `size` bytes: one display whose name fills it.
  auto sized = [](qsizetype size) {
    // Measures the message with an empty name, then fills the rest with "n", which takes one byte
    // in UTF-8 and needs no escape in JSON. The result is exactly `size` bytes long.
    const QByteArray shell = encode(ControlMessage::Displays{{DisplayDescriptor{5, ""}}, 5});
    return encode(ControlMessage::Displays{{DisplayDescriptor{5, QString(size - shell.size(), 'n')}}, 5});
  };
  struct Case {
    QByteArray bytes;
    QString expected;  // "" = nothing
  } cases[] = {
      {encode(ControlMessage::Clipboard{atLimit}), "clipboard 262144"},
      {encode(ControlMessage::Clipboard{atLimit + "b"}), ""},
      {encode(ControlMessage::Clipboard{""}), "clipboard 0"},
      {encode(ControlMessage::Displays{{DisplayDescriptor{5, "Main"}}, 5}), "displays 1 5"},
      {displays(kMaxDisplays), QStringLiteral("displays %1 1").arg(kMaxDisplays)},
      {displays(kMaxDisplays + 1), ""},
      // Larger than the host takes: dropped unread, as the host drops it.
      {sized(kMaxControlMessageBytes), "displays 1 5"},
      {sized(kMaxControlMessageBytes + 1), ""},
      {encode(ControlMessage::Cursor{0.5, 2}), "cursor 0.5 2"},
      {encode(ControlMessage::CaptureBlocked{}), "blocked"},
      {encode(ControlMessage::CaptureResumed{}), "resumed"},
      {"{\"cursor\":{\"x\":1}}", ""},
      {"not json", ""},
      // The viewer's own requests mean nothing from the host.
      {encode(ControlMessage::RequestClipboard{}), ""},
      {encode(ControlMessage::Input{InputEvent::Key{1, true}}), ""},
  };
  log::TestSink sink;
  for (const Case& c : cases) {
    // Cleared for each message, so the comparison also catches a callback that runs twice or a
    // second one that runs along with it.
    got.clear();
    ctl->deliver(c.bytes);
    queue.drain();
    EXPECT_EQ(got, c.expected.isEmpty() ? std::vector<QString>{} : std::vector<QString>{c.expected})
        << c.bytes.left(60).toStdString() << " (" << c.bytes.size() << " bytes)";
  }
  // The list too long to be a machine's says so.
  EXPECT_EQ(sink.lines(log::Category::Viewer),
            std::vector<QString>{QStringLiteral("display list refused: %1 displays, more than %2")
                                     .arg(kMaxDisplays + 1)
                                     .arg(kMaxDisplays)});

  // A rectangle needs all four numbers, finite and within bounds. The limit of 2 is inclusive
  // either way, so 2.0 and -2.0 pass and 2.0000001 does not.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct FocusCase {
    ControlMessage::TextFocus message;
    bool hasRect;
  } focusCases[] = {
      {{true, 2.0, 0.1, 0.2, 0.3}, true},
      {{true, -2.0, -2.0, 0.5, 0.5}, true},
      {{true, 2.0000001, 0.1, 0.2, 0.3}, false},
      {{true, 0.1, 0.1, 0.2, std::nullopt}, false},
      {{true, 0.1, 0.1, nan, 0.3}, false},
      {{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false},
  };
  for (const FocusCase& c : focusCases) {
    // A non-finite value cannot be written as JSON: build the focus the way the decoder would hand it on.
    const TextFocus f = TextFocus::fromMessage(c.message);
    // A bad or missing rectangle costs only the rectangle; whether a text field has the focus is
    // still passed on.
    EXPECT_EQ(f.active, c.message.active);
    EXPECT_EQ(f.rect.has_value(), c.hasRect);
  }
  // Cleared so that the value checked next can only come from this message, which takes the full
  // way through the channel, the decoder and the queue.
  focus.reset();
  ctl->deliver(encode(ControlMessage::TextFocus{true, 0.25, 0.5, 0.1, 0.05}));
  queue.drain();
  ASSERT_TRUE(focus && focus->rect);
  EXPECT_EQ(*focus->rect, (TextFocus::Rect{0.25, 0.5, 0.1, 0.05}));
}

TEST_F(SessionFixture, DetachSilencesEverythingStillInFlight) {
  auto ctl = announce("ctl", State::Open);
  int calls = 0;
  session->onCaptureBlocked = [&] { ++calls; };
  session->onClipboard = [&](const QString&) { ++calls; };
  session->onState = [&](PeerConnectionState) { ++calls; };
  session->onVideoTrack = [&](std::shared_ptr<RemoteVideoTrack>) { ++calls; };

  // Decoded and queued for the main thread, then the owner lets go.
  ctl->deliver(encode(ControlMessage::CaptureBlocked{}));
  link->fireState(PeerConnectionState::Failed);
  session->detach();
  std::weak_ptr<ViewerSession> weak = session;
  session.reset();
  // The queued work still runs, but after detach() it must not call the owner. The session is
  // checked for expiry afterwards, so that nothing in the queue can be what keeps it alive.
  queue.drain();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(weak.expired());

  // Nothing reaches the old session any more.
  EXPECT_FALSE(link->hasCallbacks());
  EXPECT_FALSE(ctl->observed());
  ctl->deliver(encode(ControlMessage::Clipboard{"late"}));
  link->fireVideoTrack();
  // Zero tasks run means that the late message and track were not even posted, which is stronger
  // than their being posted and then ignored.
  EXPECT_EQ(queue.drain(), 0);
}

}  // namespace
}  // namespace qm
