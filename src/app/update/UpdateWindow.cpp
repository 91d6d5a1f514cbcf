/*
 * Turns each updater state into a title, a detail text, a progress bar and one or two buttons. The
 * updater's stateChanged signal leads to show(state), which rewrites the texts and buttons and
 * records in primaryAction_ what a click on the main button means. That click emits a request,
 * which attach() has wired to the updater, or closes the window. show(state) only fills in the
 * contents; present() brings the window onto the screen.
 */
#include "app/update/UpdateWindow.h"

#include "app/ShellWindow.h"
#include "app/update/Version.h"
#include "kit/Controls.h"
#include "kit/Fonts.h"
#include "kit/WindowAccessible.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>

namespace qm::app {
namespace {
constexpr int kIconSize = 64;
constexpr int kTextWidth = 320;
}  // namespace

UpdateWindow::UpdateWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  kit::describeWindow(this, tr("Software update"));
  setObjectName(QStringLiteral("update-window"));
  setWindowTitle(QStringLiteral("Quillomere"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("update-icon"));
  icon->setFixedSize(kIconSize, kIconSize);
  const QIcon appIcon = QApplication::windowIcon();
  if (!appIcon.isNull()) icon->setPixmap(appIcon.pixmap(kIconSize, kIconSize));

  title_ = kit::label({}, kit::textFont(kit::TextStyle::Body, QFont::Bold), false, true, this);
  title_->setObjectName(QStringLiteral("update-title"));
  title_->setFixedWidth(kTextWidth);

  detail_ = kit::label({}, kit::textFont(kit::TextStyle::Callout), true, true, this);
  detail_->setObjectName(QStringLiteral("update-detail"));
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  detail_->setFixedWidth(kTextWidth);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("update-progress"));
  progress_->setTextVisible(false);
  progress_->setFixedWidth(kTextWidth);

  primary_ = new QPushButton(this);
  primary_->setObjectName(QStringLiteral("update-primary"));
  primary_->setMinimumWidth(88);
  primary_->setDefault(true);
  secondary_ = new QPushButton(this);
  secondary_->setObjectName(QStringLiteral("update-secondary"));
  secondary_->setMinimumWidth(88);
  // Without autoDefault the button passes Return on to keyPressEvent(), which clicks the primary
  // button even when the focus is here.
  secondary_->setAutoDefault(false);
  // Connected once: the meaning of a click is looked up at that moment, so it follows the state
  // last shown. A request may lead back into show() before emit returns; by then the switch has
  // chosen its branch.
  connect(primary_, &QPushButton::clicked, this, [this] {
    switch (primaryAction_) {
      case Action::download:
        emit downloadRequested();
        break;
      case Action::check:
        emit checkRequested();
        break;
      case Action::close:
        close();
        break;
    }
  });
  connect(secondary_, &QPushButton::clicked, this, &QWidget::close);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  texts->addWidget(title_);
  texts->addWidget(detail_);
  texts->addSpacing(4);
  texts->addWidget(progress_);
  texts->addStretch(1);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(texts, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  buttons->addWidget(secondary_);
  buttons->addWidget(primary_);
  setTabOrder(secondary_, primary_);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 16);
  outer->setSpacing(18);
  outer->addLayout(top);
  outer->addLayout(buttons);
  // Keeps the window at the layout's size hint, so it follows the texts and hidden widgets as
  // show() changes them, and the user cannot resize it.
  outer->setSizeConstraint(QLayout::SetFixedSize);

  // Gives the widgets their idle contents before an updater is attached.
  show(Updater::State{});
}

// Call it once for an updater: a second call would double the connections, and one click would
// then reach the updater twice. The last line shows the present state, because stateChanged
// reports only later changes.
void UpdateWindow::attach(Updater& updater) {
  connect(&updater, &Updater::stateChanged, this, [this, u = &updater] { show(u->state()); });
  connect(this, &UpdateWindow::downloadRequested, &updater, &Updater::download);
  connect(this, &UpdateWindow::checkRequested, &updater, &Updater::checkNow);
  show(updater.state());
}

// Label and action are set together, so the button does what it says. An empty `secondary` hides
// the second button.
void UpdateWindow::setButtons(const QString& primary, Action action, const QString& secondary) {
  primary_->setText(primary);
  primaryAction_ = action;
  secondary_->setText(secondary);
  secondary_->setVisible(!secondary.isEmpty());
  primary_->setFocus();
}

void UpdateWindow::show(const Updater::State& state) {
  using Kind = Updater::State::Kind;
  // The remaining states have no progress to show, so the bar gives up its space in the layout.
  progress_->setVisible(state.kind == Kind::checking || state.kind == Kind::idle ||
                        state.kind == Kind::downloading);
  switch (state.kind) {
    case Kind::idle:
    case Kind::checking:
      title_->setText(tr("Checking for updates…"));
      detail_->setText(QString());
      // A range of 0 to 0 makes Qt draw a busy bar, which suits a check of unknown length.
      progress_->setRange(0, 0);
      setButtons(tr("Hide"), Action::close);
      break;
    case Kind::upToDate:
      title_->setText(tr("Quillomere is up to date."));
      detail_->setText(tr("Version %1 is the newest version available.").arg(state.version));
      setButtons(tr("OK"), Action::close);
      break;
    case Kind::available:
      title_->setText(tr("A new version of Quillomere is available."));
      detail_->setText(tr("Quillomere %1 is available. You have %2.").arg(state.version, appVersion()));
      setButtons(tr("Install Update"), Action::download, tr("Not Now"));
      break;
    case Kind::downloading: {
      title_->setText(tr("Downloading Quillomere %1…").arg(state.version));
      const QLocale locale;
      // The SI format counts in powers of 1000: 41234567 bytes read as 41.2 MB in an English
      // locale.
      detail_->setText(tr("%1 of %2")
                           .arg(locale.formattedDataSize(state.received, 1, QLocale::DataSizeSIFormat),
                                locale.formattedDataSize(state.total, 1, QLocale::DataSizeSIFormat)));
      // The bar counts in kibibytes, so that large files fit its int range.
      progress_->setRange(0, int(std::max<qint64>(1, state.total / 1024)));
      // A total of 41234567 bytes gives a range up to 40268, reached when everything has arrived.
      // The minimum of 1 above keeps a total under 1024 bytes from giving 0 to 0, the busy bar.
      progress_->setValue(int(state.received / 1024));
      setButtons(tr("Hide"), Action::close);
      break;
    }
    case Kind::ready:
      title_->setText(tr("Quillomere %1 is ready to install.").arg(state.version));
      detail_->setText(
          tr("Quillomere installs it and restarts as soon as no device is controlling this computer, this "
             "computer "
             "is not connected to another one, and no pairing is open."));
      setButtons(tr("OK"), Action::close);
      break;
    case Kind::failed:
      title_->setText(tr("Quillomere could not be updated."));
      detail_->setText(state.reason);
      // Trying again starts with a check, since Updater::download() does nothing in the failed
      // state.
      setButtons(tr("Try Again"), Action::check, tr("Close"));
      break;
    case Kind::systemInstall:
      title_->setText(tr("Updates come from the system's package manager."));
      detail_->setText(
          tr("This copy of Quillomere was installed where it cannot change itself. Your system's software "
             "updates "
             "keep it up to date."));
      setButtons(tr("OK"), Action::close);
      break;
  }
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
  // As in a dialog: Return presses the default button, Escape closes.
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier) {
    primary_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void UpdateWindow::present() {
  // A window already on screen keeps the place the user gave it; a hidden one is first fitted to
  // its present texts.
  if (!isVisible()) {
    adjustSize();
    centre(this);
  }
  // Qualified, because show(state) hides the inherited function of that name.
  QWidget::show();
  raise();
  activateWindow();
}

}  // namespace qm::app
