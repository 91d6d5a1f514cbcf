/*
 * Builds a bare setup page and a simple home window from plain Qt widgets. The setup page passes
 * its button click to the caller's callback; the home window wraps the panel it is given and
 * sizes, centres and fronts itself on each show.
 */
#include "app/Placeholders.h"

#include "app/ShellWindow.h"
#include "kit/Fonts.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::app::placeholder {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Keeps QLabel from detecting markup in the text and rendering it.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  return label;
}

class Home final : public HomeWindow {
 public:
  explicit Home(QWidget* panel) : window_(new QWidget) {
    window_->setObjectName(QStringLiteral("home-window"));
    window_->setWindowTitle(QStringLiteral("Quillomere"));
    auto* layout = new QVBoxLayout(window_);
    // Holds the window at its layout's size hint, so it follows the panel's size and cannot be
    // resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* banner = plainLabel(QObject::tr("Quillomere lives in the menu bar"), window_);
    banner->setFont(kit::textFont(kit::TextStyle::Headline));
    layout->addWidget(banner);
    // The layout makes the panel a child of the window, so the destructor deletes it too.
    layout->addWidget(panel);
  }
  ~Home() override { delete window_; }

  QWidget* window() const override { return window_; }
  void show(int) override {
    // Must come before centre, which reads the window's size.
    window_->adjustSize();
    centre(window_);
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

 private:
  QWidget* window_;
};

}  // namespace

QWidget* setupContent(HostService&, std::function<void()> done, std::function<void()>) {
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  auto* title = plainLabel(QObject::tr("Set up Quillomere"), content);
  title->setFont(kit::textFont(kit::TextStyle::Title));
  layout->addWidget(title);
  layout->addStretch(1);
  auto* button = new QPushButton(QObject::tr("Done"), content);
  button->setObjectName(QStringLiteral("setup-done"));
  button->setDefault(true);
  // With the page as context, the connection ends when the page is destroyed.
  QObject::connect(button, &QPushButton::clicked, content, std::move(done));
  layout->addWidget(button, 0, Qt::AlignRight);
  return content;
}

HomeWindow* home(QWidget* panel) {
  return new Home(panel);
}

}  // namespace qm::app::placeholder
