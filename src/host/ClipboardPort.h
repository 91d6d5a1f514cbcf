#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qm {

// The system clipboard as far as text goes. Linux: platform/x11/X11Clipboard
// (the CLIPBOARD selection); tests: a fake. Every operation may be called from
// any thread.
class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;

  // Moves on every change of the clipboard's content, whoever made it (our
  // own setText() included) and whatever it holds; never goes back.
  virtual qint64 changeCount() = 0;
  // The clipboard's text; none when it holds no text, has no owner, or the
  // owner does not answer in time. May block for that time.
  virtual std::optional<QString> text() = 0;
  // Replaces the clipboard's content with `text`. When it returns, the
  // change is counted in changeCount().
  virtual void setText(const QString& text) = 0;
};

}  // namespace qm
