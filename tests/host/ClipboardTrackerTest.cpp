// Change counting of the clipboard watcher, against a clipboard whose changes
// the test makes.
#include "host/ClipboardTracker.h"

#include "FakeClipboard.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using test::FakeClipboard;

TEST(ClipboardTracker, ReportsEachChangeOnceAndNotWhatWasThereBefore) {
  FakeClipboard port;
  port.copy(QStringLiteral("before the session"));
  ClipboardTracker clipboard(port);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(clipboard.poll()) << i;

  port.copy(QStringLiteral("copied"));
  EXPECT_EQ(clipboard.poll(), QStringLiteral("copied"));
  EXPECT_FALSE(clipboard.poll());

  // The same text copied again is a new change.
  port.copy(QStringLiteral("copied"));
  EXPECT_EQ(clipboard.poll(), QStringLiteral("copied"));
}

TEST(ClipboardTracker, AChangeWithoutTextIsUsedUp) {
  FakeClipboard port;
  ClipboardTracker clipboard(port);
  port.copy(std::nullopt);  // an image, say
  EXPECT_FALSE(clipboard.poll());
  EXPECT_FALSE(clipboard.poll());
  port.copy(QStringLiteral("next"));
  EXPECT_EQ(clipboard.poll(), QStringLiteral("next"));
}

TEST(ClipboardTracker, OwnWriteDoesNotComeBack) {
  FakeClipboard port;
  ClipboardTracker clipboard(port);
  clipboard.write(QStringLiteral("from the viewer"));
  EXPECT_EQ(port.text(), QStringLiteral("from the viewer"));
  EXPECT_FALSE(clipboard.poll());
  clipboard.write(QString());  // an empty text still replaces the clipboard
  EXPECT_EQ(port.text(), QString());
  EXPECT_FALSE(clipboard.poll());

  // A write that lands only after write() gave up waiting counts as a change
  // the watcher has not seen; the text is still the viewer's own.
  port.setText(QStringLiteral("landed late"));
  EXPECT_FALSE(clipboard.poll());
  port.copy(QStringLiteral("copied after it"));
  EXPECT_EQ(clipboard.poll(), QStringLiteral("copied after it"));
}

TEST(ClipboardTracker, ReadOnRequestIsNotSentAgainButALaterChangeIs) {
  FakeClipboard port;
  ClipboardTracker clipboard(port);
  port.copy(QStringLiteral("asked for"));
  const auto snapshot = clipboard.read();
  EXPECT_EQ(snapshot.text, QStringLiteral("asked for"));
  clipboard.markSeen(snapshot.changeCount);
  EXPECT_FALSE(clipboard.poll());

  // A copy that lands while the request's read runs is not lost: the count
  // was taken before the text, so the watcher still sees a change.
  port.onRead = [&] { port.copy(QStringLiteral("during the read")); };
  const auto racing = clipboard.read();
  port.onRead = nullptr;
  clipboard.markSeen(racing.changeCount);
  EXPECT_EQ(clipboard.poll(), QStringLiteral("during the read"));
}

TEST(ClipboardTracker, MarkSeenNeverMovesBack) {
  FakeClipboard port;
  ClipboardTracker clipboard(port);
  const auto old = clipboard.read();
  port.copy(QStringLiteral("newer"));
  EXPECT_EQ(clipboard.poll(), QStringLiteral("newer"));
  // The request's read finished after the poll had already sent the newer
  // text: marking the older count must not make the newer text come again.
  clipboard.markSeen(old.changeCount);
  EXPECT_FALSE(clipboard.poll());
}

}  // namespace
}  // namespace qm
