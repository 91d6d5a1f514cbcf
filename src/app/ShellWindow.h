#pragma once

#include <QSize>
#include <QWidget>

namespace qm::app {

// A window of the application titled "Quillomere" around one content view:
// made once, centred when made, and only hidden when closed, so that showing
// it again brings back the same content where the user left it. Assistive
// technologies read it as a window with `description` saying which it is.
class ShellWindow : public QWidget {
  Q_OBJECT
 public:
  // `resizable` false: titled and closable only, at `size`.
  ShellWindow(const QString& objectName, const QString& description, QWidget* content, QSize size,
              bool resizable);

  QWidget* content() const { return content_; }

 signals:
  // Each time the window closes (hides).
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* content_;
};

// Moves `window` to the middle of the free area of the primary screen.
void centre(QWidget* window);

}  // namespace qm::app
