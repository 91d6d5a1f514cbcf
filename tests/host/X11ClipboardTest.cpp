// The CLIPBOARD selection between this process and another X client (a Qt
// program, the most common owner and reader on a desktop).
#include "platform/x11/X11Clipboard.h"

#include "host/ClipboardTracker.h"
#include "platform/x11/XConnection.h"
#include "support/PeerProcess.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QThread>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::x11 {
namespace {

using test::PeerProcess;

using test::waitUntil;

// Base64 keeps line breaks and non-ASCII characters out of the peer's arguments and its one-line
// answers.
QByteArray b64(const QString& s) {
  return s.toUtf8().toBase64();
}

// Holds characters of two, three and four bytes in UTF-8, one that needs a surrogate pair in a
// QString, and a line break.
const QString kText = QStringLiteral("héllo ✓ € 😀\nsecond line");

TEST(X11Clipboard, ReadsWhatAnotherProgramCopiedAndCountsEachCopy) {
  auto clipboard = X11Clipboard::create();
  ASSERT_TRUE(clipboard);
  ClipboardTracker watcher(*clipboard);
  // Nobody has copied anything yet, so there is nothing to report.
  EXPECT_FALSE(watcher.poll());

  PeerProcess peer({"clip-set", b64(kText)});
  ASSERT_TRUE(peer.waitFor("owned"));
  // The peer can say that it owns the selection before the notice of it is counted here, so the
  // count is awaited before polling.
  ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() != watcher.lastChange(); }));
  EXPECT_EQ(watcher.poll(), kText);
  // Each change is handed out once; a second poll without a new copy gives nothing.
  EXPECT_FALSE(watcher.poll());

  // The same text copied again by another program is a new change.
  PeerProcess again({"clip-set", b64(kText)});
  ASSERT_TRUE(again.waitFor("owned"));
  ASSERT_TRUE(peer.waitFor("lost"));
  ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() != watcher.lastChange(); }));
  EXPECT_EQ(watcher.poll(), kText);

  // The owner quits: its text goes with it (there is no clipboard store here).
  again.stop();
  ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() != watcher.lastChange(); }));
  // The count moved but there is no text to hand out, so a change alone does not make poll()
  // return something.
  EXPECT_FALSE(watcher.poll());
  EXPECT_FALSE(clipboard->text());
}

TEST(X11Clipboard, OwnTextReachesAnotherProgramAndDoesNotComeBack) {
  auto clipboard = X11Clipboard::create();
  ASSERT_TRUE(clipboard);
  ClipboardTracker watcher(*clipboard);
  // Written through the tracker, not straight to the clipboard, so that the tracker can tell its
  // own text from a new copy.
  watcher.write(kText);

  PeerProcess reader({"clip-get"});
  const auto line = reader.waitFor("clip");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "clip " + b64(kText));
  EXPECT_EQ(clipboard->text(), kText);
  EXPECT_TRUE(clipboard->content().own);

  // Our own claim arrives as an owner-change event too; it must not count.
  QThread::msleep(200);
  // Polled just after the pause above, which gives the event time to arrive. Without it the poll
  // could come too early and prove nothing.
  EXPECT_FALSE(watcher.poll());

  // Another program takes over: a change, with its text.
  PeerProcess peer({"clip-set", b64("theirs")});
  ASSERT_TRUE(peer.waitFor("owned"));
  ASSERT_TRUE(waitUntil([&] { return clipboard->changeCount() != watcher.lastChange(); }));
  EXPECT_FALSE(clipboard->content().own);
  EXPECT_EQ(watcher.poll(), QStringLiteral("theirs"));
}

TEST(X11Clipboard, LargeTextRoundTrips) {
  // Each repeat is 19 bytes in UTF-8, as ü takes two. The loop ends at 13797 repeats, 262143
  // bytes, one short of 256 KiB.
  QString big;
  while (big.toUtf8().size() < 262'144 - 8) big += QStringLiteral("ü0123456789abcdef\n");
  auto clipboard = X11Clipboard::create();
  ASSERT_TRUE(clipboard);
  clipboard->setText(big);
  PeerProcess reader({"clip-get"});
  const auto line = reader.waitFor("clip", 10000);
  ASSERT_TRUE(line);
  // The first five characters are the word clip and a space; the rest is the text in base64.
  EXPECT_EQ(QString::fromUtf8(QByteArray::fromBase64(line->mid(5))), big);

  // Too long for a command line: the peer reads it from a file.
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  file.write(big.toUtf8());
  file.flush();
  PeerProcess peer({"clip-file", file.fileName()});
  ASSERT_TRUE(peer.waitFor("owned"));
  ASSERT_TRUE(waitUntil([&] { return clipboard->text() == big; }, 10000));
}

// An owner that takes the selection and never answers a request.
class SilentOwner {
 public:
  // Has a connection of its own, so to the clipboard it is another client. Nothing reads events
  // from this connection, which is why requests stay unanswered.
  SilentOwner() : conn_(XConnection::open()) {
    Display* d = conn_->display();
    window_ = XCreateSimpleWindow(d, Window(conn_->root()), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), window_, CurrentTime);
    // Waits until the server has handled the claim, so the test meets this owner from its first
    // read on.
    XSync(d, False);
  }
  ~SilentOwner() {
    // Destroying the window also ends its ownership of the selection.
    XDestroyWindow(conn_->display(), window_);
    XSync(conn_->display(), False);
  }

 private:
  std::unique_ptr<XConnection> conn_;
  Window window_ = 0;
};

TEST(X11Clipboard, OwnerThatDoesNotAnswerGivesNoTextInBoundedTime) {
  auto clipboard = X11Clipboard::create();
  ASSERT_TRUE(clipboard);
  SilentOwner owner;
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(clipboard->text());
  EXPECT_LT(timer.elapsed(), 3000);

  // Still works for the next owner.
  clipboard->setText(QStringLiteral("after"));
  EXPECT_EQ(clipboard->text(), QStringLiteral("after"));
  PeerProcess reader({"clip-get"});
  EXPECT_EQ(reader.waitFor("clip"), "clip " + b64("after"));
}

// An owner that sends its text in pieces (INCR), as toolkits do for large
// texts when the server limits request sizes.
class IncrementalOwner {
 public:
  IncrementalOwner(QByteArray text, int piece)
      : conn_(XConnection::open()), text_(std::move(text)), piece_(piece) {
    Display* d = conn_->display();
    window_ = XCreateSimpleWindow(d, Window(conn_->root()), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    XSync(d, False);
    // Started last, when the claim is made and the members it uses are set. From here on serve()
    // alone uses the connection, until the destructor has joined the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~IncrementalOwner() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(conn_->display(), window_);
    XSync(conn_->display(), False);
  }

 private:
  // Answers a UTF8_STRING request with a property of type INCR that holds the total size. Each
  // time the reader deletes the property, the next piece is put there, and an empty piece marks
  // the end.
  void serve() {
    Display* d = conn_->display();
    const Atom incr = XInternAtom(d, "INCR", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Window requestor = None;
    Atom property = None;
    int sent = 0;
    while (!stop_) {
      // Polls instead of blocking in XNextEvent, so that stop_ is noticed even when no event
      // comes.
      if (XPending(d) == 0) {
        QThread::msleep(2);
        continue;
      }
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest && ev.xselectionrequest.target == utf8) {
        const auto& r = ev.xselectionrequest;
        requestor = r.requestor;
        property = r.property;
        sent = 0;
        // Asked for before the reply is sent, or the reader's first deletion could be missed and
        // the transfer would stall.
        XSelectInput(d, requestor, PropertyChangeMask);
        // Xlib takes data of format 32 as an array of long, also where a long has 64 bits, so the
        // size has to be a long.
        const long size = text_.size();
        XChangeProperty(d, requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.property = property;
        reply.time = r.time;
        XSendEvent(d, requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      } else if (ev.type == SelectionRequest) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = ev.xselectionrequest.requestor;
        reply.selection = ev.xselectionrequest.selection;
        reply.target = ev.xselectionrequest.target;
        // No property means refusal: targets other than UTF8_STRING are turned down at once, so
        // the reader need not wait for them.
        reply.property = None;
        XSendEvent(d, reply.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
      } else if (ev.type == PropertyNotify && ev.xproperty.window == requestor &&
                 ev.xproperty.atom == property && ev.xproperty.state == PropertyDelete &&
                 sent <= text_.size()) {
        const int n = std::min<int>(piece_, int(text_.size()) - sent);
        XChangeProperty(d, requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.constData() + sent), n);
        XFlush(d);
        // After the empty piece the count is one past the size, so the deletion of that piece
        // starts nothing more.
        sent += n == 0 ? 1 : n;  // the empty piece ends the transfer
      }
    }
  }

  std::unique_ptr<XConnection> conn_;
  QByteArray text_;
  int piece_;
  Window window_ = 0;
  Atom clipboard_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(X11Clipboard, ReadsIncrementalTransfers) {
  auto clipboard = X11Clipboard::create();
  ASSERT_TRUE(clipboard);
  const QString text = QString(QStringLiteral("€uro ")).repeated(5000);
  // The text is 5000 * 7 = 35000 bytes, sent as eight pieces of 4096, one of 2232 and an empty
  // one. The first piece ends one byte into a three-byte €, so the pieces must be joined before
  // they are decoded.
  IncrementalOwner owner(text.toUtf8(), 4096);
  EXPECT_EQ(clipboard->text(), text);
}

}  // namespace
}  // namespace qm::x11
