// Another program on the test desktop: the X client on the other end of the
// host's input, clipboard, focus and window tests. It reports what it sees as
// lines on stdout and takes commands as lines on stdin; it ends when stdin
// closes.
//
//   qm_desktop_peer input X Y W H      a frameless window at X,Y (W by H) with
//                                      a line edit ("edit") over a pad that
//                                      reports the mouse; command "stall"
//                                      blocks its event loop until "wake"
//   qm_desktop_peer focus X Y          a window with a line edit, a button and
//                                      a text area; commands "focus edit",
//                                      "focus button", "focus area"
//   qm_desktop_peer windows            ordinary windows; commands
//                                      "normal X Y W H", "fixed X Y W H",
//                                      "dialog", "tool"
//   qm_desktop_peer clip-set BASE64    copies the text, then serves it
//   qm_desktop_peer clip-file PATH     the same with the UTF-8 text of a file
//   qm_desktop_peer clip-get           prints the clipboard's text and ends
//   qm_desktop_peer paint X Y W H [animate [FPS]]
//                                      a frameless window at X,Y (W by H) in
//                                      four quadrants: red, green, blue, white
//                                      clockwise from the top left; each key
//                                      or mouse press turns the colours one
//                                      quadrant on; "animate" also sweeps
//                                      stripes across it at 60 Hz, or FPS
//                                      times a second (a video playing)
//
// Lines out: "ready" (for the input, focus and paint windows: once the window
// is on screen with the keyboard focus), "win <id>", "press|release|double
// <button> <x> <y>" (global pixels), "move <x> <y>", "wheel <dx> <dy>"
// (eighths of a degree), "text <base64>" (the line edit's text after each
// change), "asleep" and "awake" (around a stall), "painted <n>" (the
// quadrants turned n times, on screen), "geom <name> <x> <y> <w> <h>",
// "focused <name>", "owned", "lost", "clip <base64>" or "clip-none".
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

namespace {

void say(const QByteArray& line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QByteArray number(double v) {
  return QByteArray::number(qRound(v));
}

QByteArray buttonName(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return "left";
    case Qt::RightButton:
      return "right";
    case Qt::MiddleButton:
      return "middle";
    default:
      return "other";
  }
}

class Pad : public QWidget {
 protected:
  void mousePressEvent(QMouseEvent* e) override { report("press", e); }
  void mouseReleaseEvent(QMouseEvent* e) override { report("release", e); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { report("double", e); }
  void mouseMoveEvent(QMouseEvent* e) override {
    say("move " + number(e->globalPosition().x()) + " " + number(e->globalPosition().y()));
  }
  void wheelEvent(QWheelEvent* e) override {
    say("wheel " + QByteArray::number(e->angleDelta().x()) + " " + QByteArray::number(e->angleDelta().y()));
  }

 private:
  static void report(const char* what, QMouseEvent* e) {
    say(QByteArray(what) + " " + buttonName(e->button()) + " " + number(e->globalPosition().x()) + " " +
        number(e->globalPosition().y()));
  }
};

void sayGeometry(const QByteArray& name, QWidget* w) {
  const QPoint p = w->mapToGlobal(QPoint(0, 0));
  say("geom " + name + " " + QByteArray::number(p.x()) + " " + QByteArray::number(p.y()) + " " +
      QByteArray::number(w->width()) + " " + QByteArray::number(w->height()));
}

// Calls `then` once `window` is on screen and has the keyboard focus. Until
// then, input sent to it would land on whatever lies below or hold the focus.
void whenActive(QWidget* window, std::function<void()> then) {
  class Watch : public QObject {
   public:
    Watch(QWidget* w, std::function<void()> f) : QObject(w), window_(w), then_(std::move(f)) {
      w->windowHandle()->installEventFilter(this);
      QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { check(); });
      QTimer::singleShot(0, this, [this] { check(); });
    }

   protected:
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Expose || e->type() == QEvent::FocusIn)
        QTimer::singleShot(0, this, [this] { check(); });
      return false;
    }

   private:
    void check() {
      if (!then_ || !window_->windowHandle()->isExposed() || !window_->isActiveWindow()) return;
      auto f = std::move(then_);
      then_ = nullptr;
      f();
      deleteLater();
    }
    QWidget* window_;
    std::function<void()> then_;
  };
  new Watch(window, std::move(then));
}

// Calls `handle` with each line read from stdin; quits when stdin closes.
void readCommands(QObject* parent, std::function<void(const QList<QByteArray>&)> handle) {
  auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, parent);
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [=] {
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      notifier->setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    buffer->append(chunk, int(n));
    for (qsizetype nl; (nl = buffer->indexOf('\n')) >= 0;) {
      const QByteArray line = buffer->left(nl).trimmed();
      buffer->remove(0, nl + 1);
      if (!line.isEmpty()) handle(line.split(' '));
    }
  });
}

// Quadrants that turn on each press: a change that a viewer sees anywhere in
// the window.
class Paint : public QWidget {
 public:
  // `framesPerSecond`: 0 still, -1 about 60 (a frame every 16 ms).
  explicit Paint(int framesPerSecond) : QWidget(nullptr, Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    if (framesPerSecond < 0) {
      auto* timer = new QTimer(this);
      timer->setTimerType(Qt::PreciseTimer);
      QObject::connect(timer, &QTimer::timeout, this, [this] {
        ++frame_;
        update();
      });
      timer->start(16);
    } else if (framesPerSecond > 0) {
      // Frame n at n / FPS seconds, whatever the timer's whole milliseconds.
      auto* timer = new QTimer(this);
      timer->setTimerType(Qt::PreciseTimer);
      timer->setSingleShot(true);
      clock_.start();
      QObject::connect(timer, &QTimer::timeout, this, [this, timer, framesPerSecond] {
        ++frame_;
        update();
        const qint64 next = (qint64(frame_) + 1) * 1000 / framesPerSecond;
        timer->start(int(std::max<qint64>(0, next - clock_.elapsed())));
      });
      timer->start(1000 / framesPerSecond);
    }
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (!e->isAutoRepeat()) turn();
  }
  void mousePressEvent(QMouseEvent*) override { turn(); }
  void paintEvent(QPaintEvent*) override {
    static const QColor palette[] = {Qt::red, Qt::green, Qt::blue, Qt::white};
    QPainter p(this);
    const int w = width() / 2, h = height() / 2;
    const QRect quadrants[] = {
        {0, 0, w, h}, {w, 0, width() - w, h}, {w, h, width() - w, height() - h}, {0, h, w, height() - h}};
    for (int i = 0; i < 4; ++i) p.fillRect(quadrants[i], palette[(i + turns_) % 4]);
    if (frame_ > 0) {
      // Thin stripes that move every frame, over the whole window.
      for (int x = (frame_ * 7) % 64; x < width(); x += 64)
        p.fillRect(x, 0, 8, height(), QColor::fromHsv((x + frame_ * 3) % 360, 200, 160));
    }
    if (reported_ != turns_) {
      reported_ = turns_;
      say("painted " + QByteArray::number(turns_));
    }
  }

 private:
  void turn() {
    ++turns_;
    repaint();
  }

  int turns_ = 0;
  int reported_ = -1;
  int frame_ = 0;
  QElapsedTimer clock_;
};

int runPaint(const QStringList& args) {
  auto* window = new Paint(args.value(4) != "animate" ? 0
                           : args.size() > 5          ? std::max(1, args.value(5).toInt())
                                                      : -1);
  window->setGeometry(args.value(0).toInt(), args.value(1).toInt(), args.value(2).toInt(),
                      args.value(3).toInt());
  window->show();
  window->activateWindow();
  window->setFocus();
  readCommands(window, [](const QList<QByteArray>&) {});
  whenActive(window, [=] {
    sayGeometry("paint", window);
    say("ready");
  });
  return QApplication::exec();
}

int runInput(const QStringList& args) {
  auto* window = new QWidget(nullptr, Qt::FramelessWindowHint);
  window->setGeometry(args.value(0).toInt(), args.value(1).toInt(), args.value(2).toInt(),
                      args.value(3).toInt());
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* edit = new QLineEdit(window);
  auto* pad = new Pad;
  pad->setMouseTracking(true);
  layout->addWidget(edit);
  layout->addWidget(pad, 1);
  QObject::connect(edit, &QLineEdit::textChanged,
                   [](const QString& t) { say("text " + t.toUtf8().toBase64()); });
  window->show();
  window->activateWindow();
  edit->setFocus();
  readCommands(window, [](const QList<QByteArray>& cmd) {
    if (cmd.value(0) == "stall") {
      // A busy program: it handles no events until told "wake"; they wait in
      // its queue meanwhile.
      say("asleep");
      QByteArray line;
      for (char c; line != "wake" && ::read(STDIN_FILENO, &c, 1) == 1;)
        line = c == '\n' ? QByteArray() : line + c;
      say("awake");
    }
  });
  whenActive(window, [=] {
    sayGeometry("edit", edit);
    sayGeometry("pad", pad);
    say("ready");
  });
  return QApplication::exec();
}

int runFocus(const QStringList& args) {
  auto* window = new QWidget;
  window->setWindowTitle("focus peer");
  window->move(args.value(0).toInt(), args.value(1).toInt());
  auto* layout = new QVBoxLayout(window);
  auto* edit = new QLineEdit;
  edit->setAccessibleName("Message");
  auto* button = new QPushButton("Send");
  auto* area = new QTextEdit;
  area->setMinimumHeight(200);
  area->setPlainText("first line\nsecond line");
  area->moveCursor(QTextCursor::End);
  layout->addWidget(edit);
  layout->addWidget(button);
  layout->addWidget(area);
  window->resize(400, 320);
  window->show();
  window->activateWindow();
  edit->setFocus();
  const std::map<QByteArray, QWidget*> widgets{{"edit", edit}, {"button", button}, {"area", area}};
  readCommands(window, [=](const QList<QByteArray>& cmd) {
    if (cmd.value(0) == "focus" && widgets.count(cmd.value(1))) {
      window->activateWindow();
      widgets.at(cmd.value(1))->setFocus();
      say("focused " + cmd.value(1));
    } else if (cmd.value(0) == "geom" && widgets.count(cmd.value(1))) {
      sayGeometry(cmd.value(1), widgets.at(cmd.value(1)));
    }
  });
  whenActive(window, [] { say("ready"); });
  return QApplication::exec();
}

int runWindows() {
  auto* anchor = new QObject;
  readCommands(anchor, [](const QList<QByteArray>& cmd) {
    QWidget* w = nullptr;
    const QByteArray kind = cmd.value(0);
    if (kind == "normal" || kind == "fixed") {
      w = new QWidget;
      w->setWindowTitle("peer " + kind);
      if (kind == "fixed") w->setFixedSize(cmd.value(3).toInt(), cmd.value(4).toInt());
      w->resize(cmd.value(3).toInt(), cmd.value(4).toInt());
      w->move(cmd.value(1).toInt(), cmd.value(2).toInt());
    } else if (kind == "dialog") {
      static QWidget* parent = nullptr;
      if (!parent) {
        parent = new QWidget;
        parent->resize(200, 100);
        parent->show();
      }
      w = new QDialog(parent);
      w->resize(200, 100);
    } else if (kind == "tool") {
      w = new QWidget(nullptr, Qt::Tool);
      w->resize(200, 100);
    }
    if (!w) return;
    w->show();
    // The id once the window exists on the server.
    QTimer::singleShot(0, [w] { say("win " + QByteArray::number(qulonglong(w->winId()))); });
  });
  QTimer::singleShot(0, [] { say("ready"); });
  return QApplication::exec();
}

int runClipSet(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  QObject::connect(clipboard, &QClipboard::changed, [clipboard](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard && !clipboard->ownsClipboard()) say("lost");
  });
  auto* anchor = new QObject;
  readCommands(anchor, [](const QList<QByteArray>&) {});
  QTimer::singleShot(0, [clipboard, text] {
    clipboard->setText(text, QClipboard::Clipboard);
    say(clipboard->ownsClipboard() ? "owned" : "lost");
  });
  return QApplication::exec();
}

int runClipGet() {
  const QString text = QGuiApplication::clipboard()->text(QClipboard::Clipboard);
  say(text.isNull() ? QByteArray("clip-none") : "clip " + text.toUtf8().toBase64());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments().mid(1);
  const QString mode = args.isEmpty() ? QString() : args.takeFirst();
  if (mode == "input") return runInput(args);
  if (mode == "focus") return runFocus(args);
  if (mode == "windows") return runWindows();
  if (mode == "clip-set")
    return runClipSet(QString::fromUtf8(QByteArray::fromBase64(args.value(0).toLatin1())));
  if (mode == "clip-file") {
    QFile file(args.value(0));
    if (!file.open(QIODevice::ReadOnly)) return 2;
    return runClipSet(QString::fromUtf8(file.readAll()));
  }
  if (mode == "clip-get") return runClipGet();
  if (mode == "paint") return runPaint(args);
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
