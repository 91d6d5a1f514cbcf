#include "app/Placeholders.h"

#include "app/ShellWindow.h"
#include "host/HostService.h"
#include "kit/Fonts.h"
#include "kit/UntrustedText.h"
#include "viewer/ViewerService.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::app::placeholder {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  return label;
}

QString signalingText(const SignalingPort::State& state) {
  if (state.isReady()) return QObject::tr("Reachable");
  return state == SignalingPort::State::stopped() ? QObject::tr("Off") : QObject::tr("Connecting…");
}

class Session final : public SessionWindow {
 public:
  Session(ViewerService& viewer, const PairedHost& host) : viewer_(viewer), window_(new Window(this)) {
    window_->setObjectName(QStringLiteral("session-window"));
    window_->setWindowTitle(kit::cleanName(host.name));
    window_->resize(640, 400);
    auto* layout = new QVBoxLayout(window_);
    status_ = plainLabel({}, window_);
    status_->setAlignment(Qt::AlignCenter);
    layout->addWidget(status_);
    connect(&viewer_, &ViewerService::connectionChanged, this, &Session::refresh);
    refresh();
    centre(window_);
  }
  ~Session() override { delete window_; }

  QWidget* window() const override { return window_; }
  void show() override { window_->show(); }
  void close() override { window_->close(); }

 private:
  class Window final : public QWidget {
   public:
    explicit Window(Session* owner) : owner_(owner) {}

   protected:
    void closeEvent(QCloseEvent* event) override {
      QWidget::closeEvent(event);
      if (!event->isAccepted() || closed_) return;
      closed_ = true;
      owner_->viewer_.disconnect();
      emit owner_->closed();
    }

   private:
    Session* owner_;
    bool closed_ = false;
  };

  void refresh() {
    const auto& c = viewer_.connection();
    using K = ViewerService::ConnectionPhase::Kind;
    if (!c) return status_->setText(QObject::tr("Not connected."));
    switch (c->phase.kind) {
      case K::requesting:
        return status_->setText(QObject::tr("Connecting…"));
      case K::negotiating:
        return status_->setText(QObject::tr("Starting the connection…"));
      case K::connected:
        return status_->setText(QObject::tr("Connected."));
      case K::ended:
        return status_->setText(c->phase.text);
    }
  }

  ViewerService& viewer_;
  Window* window_;
  QLabel* status_ = nullptr;
};

class Home final : public HomeWindow {
 public:
  Home(HostService& host, const HostMenuActions& actions) {
    window_ = new QWidget;
    window_->setObjectName(QStringLiteral("home-window"));
    window_->setWindowTitle(QStringLiteral("Quillomere"));
    auto* layout = new QVBoxLayout(window_);
    auto* banner = plainLabel(QObject::tr("Quillomere lives in the menu bar"), window_);
    banner->setFont(kit::textFont(kit::TextStyle::Headline));
    layout->addWidget(banner);
    layout->addWidget(hostMenu(host, actions));
  }
  ~Home() override { delete window_; }

  QWidget* window() const override { return window_; }
  void show(int) override {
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

SessionWindow* session(ViewerService& viewer, const PairedHost& host, Settings&) {
  return new Session(viewer, host);
}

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
  QObject::connect(button, &QPushButton::clicked, content, std::move(done));
  layout->addWidget(button, 0, Qt::AlignRight);
  return content;
}

HomeWindow* home(HostService& host, const HostMenuActions& actions) {
  return new Home(host, actions);
}

QWidget* hostMenu(HostService& host, const HostMenuActions& actions) {
  auto* menu = new QWidget;
  menu->setObjectName(QStringLiteral("host-menu"));
  menu->setFixedWidth(330);
  auto* layout = new QVBoxLayout(menu);
  layout->setContentsMargins(14, 14, 14, 14);
  auto* title = plainLabel(QStringLiteral("Quillomere"), menu);
  title->setFont(kit::textFont(kit::TextStyle::Headline));
  auto* status = plainLabel({}, menu);
  auto refresh = [&host, status] {
    QString text = signalingText(host.signaling());
    if (const auto& a = host.active())
      text += '\n' + QObject::tr("%1 is connected").arg(kit::isolatedName(a->name));
    status->setText(text);
  };
  QObject::connect(&host, &HostService::signalingChanged, status, refresh);
  QObject::connect(&host, &HostService::activeChanged, status, refresh);
  refresh();
  layout->addWidget(title);
  layout->addWidget(status);
  const std::pair<QString, std::function<void()>> commands[] = {
      {QObject::tr("Connect to a Mac…"), actions.openViewer},
      {QObject::tr("Setup Guide…"), actions.openSetup},
      {QObject::tr("Check for Updates…"), actions.checkForUpdates},
      {QObject::tr("Quit Quillomere"), actions.quit},
  };
  for (const auto& [text, action] : commands) {
    auto* button = new QPushButton(text, menu);
    QObject::connect(button, &QPushButton::clicked, menu, [action] {
      if (action) action();
    });
    layout->addWidget(button);
  }
  return menu;
}

}  // namespace qm::app::placeholder
