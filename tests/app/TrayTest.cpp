// The tray icon's texts and images, and where its panel opens.
#include "app/TrayIcon.h"
#include "app/TrayIconLook.h"
#include "app/TrayPanel.h"
#include "support/Screenshot.h"
#include "support/Wait.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace qm::test {
namespace {

QString repeat(const QString& unit, int n) {
  QString s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(TrayIconLook, NamesAreShortenedByCharactersAsPeopleSeeThem) {
  const QString ellipsis = QString(QChar(0x2026));
  const QString e = QString::fromUtf8("e\u0301");          // e and a combining accent: one character
  const QString coder = QString::fromUtf8("👩‍💻");  // three code points joined: one character
  struct Case {
    const char* name;
    QString in;
    QString out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"24 shown whole", repeat("a", 24), repeat("a", 24)},
      {"25 cut to 23", repeat("a", 25), repeat("a", 23) + ellipsis},
      {"long", repeat("b", 64), repeat("b", 23) + ellipsis},
      {"combining, 24", repeat(e, 24), repeat(e, 24)},
      {"combining, 25", repeat(e, 25), repeat(e, 23) + ellipsis},
      {"joined emoji, 30", repeat(coder, 30), repeat(coder, 23) + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::shortenedName(c.in), c.out);
  }
}

TEST(TrayIconLook, TooltipNamesTheControllingViewerInPlainText) {
  EXPECT_EQ(app::trayToolTip(std::nullopt), "Quillomere");
  EXPECT_EQ(app::trayToolTip(QString("Eve")), "Quillomere\nEve is controlling this computer");
  EXPECT_EQ(app::trayToolTip(repeat("x", 30)),
            "Quillomere\n" + repeat("x", 23) + QChar(0x2026) + " is controlling this computer");
  // Line breaks and direction overrides in a name cannot shape the tooltip.
  EXPECT_EQ(app::trayToolTip(QString::fromUtf8("Ev\ne\u202E")),
            "Quillomere\nEve is controlling this computer");
  // Qt shows a tooltip as markup when its first line looks like markup; ours
  // never does, whatever the name.
  const QString tip = app::trayToolTip(QString("<b>Eve</b>"));
  EXPECT_FALSE(Qt::mightBeRichText(tip));
  EXPECT_TRUE(tip.endsWith("<b>Eve</b> is controlling this computer"));
}

TEST(TrayIconLook, IconsAreSquareAndDistinct) {
  const QColor accent(0x1f, 0x6f, 0xeb);
  for (int size : {16, 22, 48}) {
    SCOPED_TRACE(size);
    const QImage idle = app::trayIconImage(false, size, accent);
    const QImage active = app::trayIconImage(true, size, accent);
    EXPECT_EQ(idle.size(), QSize(size, size));
    EXPECT_NE(idle, active);
    // Corners stay clear; the middle of the active badge carries the accent.
    EXPECT_EQ(qAlpha(idle.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(active.pixel(size - 1, size - 1)), 0);
  }
  const QImage active = app::trayIconImage(true, 48, accent);
  EXPECT_EQ(QColor(active.pixel(8, 24)).rgb(), accent.rgb());
  const QIcon icon = app::trayIcon(true, accent);
  EXPECT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes().size(), 7);
  saveScreenshot(app::trayIconImage(false, 64, accent), "app-tray-icon-idle-64");
  saveScreenshot(active, "app-tray-icon-active-48");
}

struct PlaceCase {
  const char* name;
  QRect icon;
  QPoint expected;
};

TEST(TrayPanel, PlacedByTheIconOnTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize panel(330, 500);
  const QPoint pointer(1000, 700);
  const PlaceCase cases[] = {
      {"under an icon at the top", {1500, 0, 22, 22}, {1346, 26}},
      {"kept inside on the right", {1890, 0, 22, 22}, {1920 - 330 - 8, 26}},
      {"kept inside on the left", {2, 0, 22, 22}, {8, 26}},
      {"over an icon at the bottom", {1500, 1058, 22, 22}, {1346, 1058 - 4 - 500}},
      {"no icon: by the pointer (lower half: above it)", {}, {835, 700 - 4 - 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::panelPosition(c.icon, panel, screen, pointer), c.expected);
  }
  // A panel taller than the screen starts at its top.
  EXPECT_EQ(app::panelPosition({1500, 1058, 22, 22}, {330, 2000}, screen, pointer).y(), 8);
}

TEST(TrayIcon, FollowsTheActiveViewerAndOffersOpenAndQuit) {
  int opens = 0, quits = 0;
  auto* content = new QLabel("host menu");
  app::TrayIcon tray(content, {[&] { ++opens; }, [&] { ++quits; }});
  EXPECT_FALSE(tray.showsActive());
  EXPECT_EQ(tray.icon().toolTip(), "Quillomere");
  tray.setActiveViewer(QString("Eve"));
  EXPECT_TRUE(tray.showsActive());
  EXPECT_EQ(tray.icon().toolTip(), "Quillomere\nEve is controlling this computer");
  tray.setActiveViewer(std::nullopt);
  EXPECT_EQ(tray.icon().toolTip(), "Quillomere");

  QMenu& menu = tray.menu();
  EXPECT_EQ(tray.icon().contextMenu(), &menu);
  QStringList texts;
  for (QAction* a : menu.actions())
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts, (QStringList{"Open Quillomere", "Quit Quillomere"}));
  menu.findChild<QAction*>("tray-open")->trigger();
  menu.findChild<QAction*>("tray-quit")->trigger();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(quits, 1);

  // The panel holds the menu, opens and closes again, and keeps it.
  EXPECT_EQ(tray.panel().content(), content);
  tray.togglePanel();
  EXPECT_TRUE(waitUntil([&] { return tray.panel().isVisible(); }));
  tray.togglePanel();
  EXPECT_FALSE(tray.panel().isVisible());
  tray.togglePanel();
  EXPECT_TRUE(waitUntil([&] { return tray.panel().isVisible(); }));
  EXPECT_EQ(tray.panel().content(), content);
}

// A question to the whole program (the pairing question, say) comes before
// the panel, which would hold the pointer above it: asked for the panel, the
// tray fronts the question. A sheet modal to one window does not hold it back.
TEST(TrayIcon, AQuestionToTheWholeProgramComesBeforeThePanel) {
  const std::pair<const char*, std::optional<Qt::WindowModality>> cases[] = {
      {"nothing modal", std::nullopt},
      {"a sheet of one window", Qt::WindowModal},
      {"a question to the program", Qt::ApplicationModal},
  };
  for (const auto& [what, modality] : cases) {
    SCOPED_TRACE(what);
    app::TrayIcon tray(new QLabel("host menu"), {});
    QWidget window;
    QDialog question(&window);
    if (modality) {
      window.show();
      question.setWindowModality(*modality);
      question.show();
      ASSERT_TRUE(waitUntil([&] { return QApplication::activeModalWidget() == &question; }));
    }
    tray.togglePanel();
    const bool held = modality == Qt::ApplicationModal;
    if (held) {
      EXPECT_FALSE(tray.panel().isVisible());
      EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &question; }));
    } else {
      EXPECT_TRUE(waitUntil([&] { return tray.panel().isVisible(); }));
    }
  }
}

}  // namespace
}  // namespace qm::test
