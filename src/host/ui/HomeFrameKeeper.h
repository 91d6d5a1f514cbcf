#pragma once

#include <QList>
#include <QPoint>
#include <QSize>

#include <optional>

namespace qm::home {

// Where the home window's frame stays while it is up, and which of its moves
// are the user's. The window manager answers every geometry the program sends
// it, and late: the answer to a resize sent before the frame was known, or
// before the program moved the window on, can come after that move and report
// the window where it no longer belongs. Such an answer is the program's own
// doing, so the window goes back to where it is kept. A move to a place the
// program never sent the window to is the user's (or the manager's), and that
// place is kept from then on. Positions are top-left corners in the desktop's
// coordinates. The same holds for sizes: an answer that reports the window
// at a size the program sent earlier (before the panel grew or shrank) is
// late, and the window goes back to its content's size.
class FrameKeeper {
 public:
  // The answers trail the requests by a few at most.
  static constexpr int kRemembered = 32;

  // The program put the frame at `frame` (under the icon, centred, or where
  // the user asked for it): kept from now on.
  void keep(QPoint frame);
  // None until the window was first placed.
  std::optional<QPoint> kept() const { return kept_; }

  // The program sent the window manager the window with its content at
  // `content`, `size` large, and its frame at `frame`, as far as the frame
  // was known then. A window placed before it has a frame goes by its
  // frame's corner, later requests by the content's; an answer may report
  // either.
  void sent(QPoint content, QPoint frame, QSize size);

  // The window manager reports the window's content at `content` and its frame
  // at `frame`: where the frame must go back to, if anywhere.
  std::optional<QPoint> reported(QPoint content, QPoint frame);

  // The window changed size with its frame at `frame`: where the frame goes so
  // that it keeps its top edge, if it must move.
  std::optional<QPoint> resized(QPoint frame) const;

  // The window manager reports the content `size` while the content is
  // `fitting` large: the size it goes back to, if any. A size the program
  // never sent is the manager's own, and stays.
  std::optional<QSize> reportedSize(QSize size, QSize fitting) const;

 private:
  void remember(QPoint p);

  std::optional<QPoint> kept_;
  QList<QPoint> sent_;      // latest last
  QList<QSize> sentSizes_;  // latest last
};

}  // namespace qm::home
