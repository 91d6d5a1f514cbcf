#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace qm {

// The system clipboard as far as text goes. Linux: platform/x11/X11Clipboard
// (the CLIPBOARD selection); tests: a fake. Every operation may be called from
// any thread, and those that reach another program block for a bounded time:
// call them off the main thread.
class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;

  // What the clipboard holds now.
  struct Content {
    // None when it holds no text, has no owner, or the owner does not answer
    // in time.
    std::optional<QString> text;
    // Put there by this process's setText() and not replaced since.
    bool own = false;
  };

  // Moves on every change of the clipboard's content, whoever made it (our
  // own setText() included) and whatever it holds; never goes back.
  virtual qint64 changeCount() = 0;
  // May block while the owner answers.
  virtual Content content() = 0;
  // Replaces the clipboard's content with `text`. When it returns in time,
  // the change is counted in changeCount(); a change that takes longer may
  // still land later.
  virtual void setText(const QString& text) = 0;

  std::optional<QString> text() { return content().text; }
};

}  // namespace qm
