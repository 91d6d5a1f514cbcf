// The table between wire key codes and Linux evdev codes, which both the host
// (injecting) and the viewer (sending its own keys) rely on.
#include "core/MacKeyTable.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <set>

namespace qm {
namespace {

TEST(MacKeyTable, EveryMappedCodeMapsBackToItself) {
  const QList<quint16> codes = MacKeyTable::mappedCodes();
  ASSERT_GT(codes.size(), 100);
  std::set<int> evdevSeen;
  for (quint16 code : codes) {
    const auto evdev = MacKeyTable::toEvdev(code);
    ASSERT_TRUE(evdev) << code;
    EXPECT_TRUE(evdevSeen.insert(*evdev).second) << "two wire codes share evdev " << *evdev;
    // X keycodes are evdev + 8 and one byte wide: anything above cannot be sent.
    EXPECT_GE(*evdev + 8, 8) << code;
    EXPECT_LE(*evdev + 8, 255) << code;
    EXPECT_EQ(MacKeyTable::fromEvdev(*evdev), code) << code;
  }
}

TEST(MacKeyTable, EveryKeyTheViewerReadsMapsToAKeyTheHostCanPress) {
  // Whatever evdev code the viewer turns into a wire code must come out as a
  // key on the host, or that key would silently do nothing.
  for (int evdev = 0; evdev < 1024; ++evdev) {
    const auto code = MacKeyTable::fromEvdev(evdev);
    if (!code) continue;
    EXPECT_LT(*code, 128) << "implausible on the wire: evdev " << evdev;
    EXPECT_TRUE(MacKeyTable::toEvdev(*code)) << "evdev " << evdev;
  }
}

TEST(MacKeyTable, KnownKeys) {
  struct Case {
    quint16 mac;
    int evdev;
    const char* name;
  };
  const Case cases[] = {
      {0, KEY_A, "A"},
      {7, KEY_X, "X"},
      {8, KEY_C, "C"},
      {9, KEY_V, "V"},
      {12, KEY_Q, "Q"},
      {18, KEY_1, "1"},
      {29, KEY_0, "0"},
      {36, KEY_ENTER, "Return"},
      {48, KEY_TAB, "Tab"},
      {49, KEY_SPACE, "Space"},
      {51, KEY_BACKSPACE, "Delete (backspace)"},
      {53, KEY_ESC, "Escape"},
      {55, KEY_LEFTMETA, "Command -> Super"},
      {54, KEY_RIGHTMETA, "right Command -> right Super"},
      {56, KEY_LEFTSHIFT, "Shift"},
      {60, KEY_RIGHTSHIFT, "right Shift"},
      {57, KEY_CAPSLOCK, "Caps Lock"},
      {58, KEY_LEFTALT, "Option -> Alt"},
      {61, KEY_RIGHTALT, "right Option -> right Alt"},
      {59, KEY_LEFTCTRL, "Control"},
      {62, KEY_RIGHTCTRL, "right Control"},
      {122, KEY_F1, "F1"},
      {120, KEY_F2, "F2"},
      {99, KEY_F3, "F3"},
      {118, KEY_F4, "F4"},
      {96, KEY_F5, "F5"},
      {111, KEY_F12, "F12"},
      {115, KEY_HOME, "Home"},
      {116, KEY_PAGEUP, "Page Up"},
      {117, KEY_DELETE, "Forward Delete"},
      {119, KEY_END, "End"},
      {121, KEY_PAGEDOWN, "Page Down"},
      {123, KEY_LEFT, "Left"},
      {124, KEY_RIGHT, "Right"},
      {125, KEY_DOWN, "Down"},
      {126, KEY_UP, "Up"},
      {76, KEY_KPENTER, "keypad Enter"},
      {82, KEY_KP0, "keypad 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MacKeyTable::toEvdev(c.mac), c.evdev) << c.name;
    EXPECT_EQ(MacKeyTable::fromEvdev(c.evdev), c.mac) << c.name;
  }
}

TEST(MacKeyTable, CodesWithoutALinuxKeyAreNotMapped) {
  // 63 is the Function key, which never reaches Linux as a key; the others are
  // gaps in the Mac numbering or beyond the wire's range.
  for (quint16 code : {quint16(52), quint16(63), quint16(66), quint16(127), quint16(128), quint16(65535)}) {
    EXPECT_FALSE(MacKeyTable::toEvdev(code)) << code;
  }
  for (int evdev : {0, -1, KEY_FN, 5000}) EXPECT_FALSE(MacKeyTable::fromEvdev(evdev)) << evdev;
}

TEST(MacKeyTable, PcOnlyKeysReadAsTheFunctionKeysAMacGivesThem) {
  EXPECT_EQ(MacKeyTable::fromEvdev(KEY_SYSRQ), 105);
  EXPECT_EQ(MacKeyTable::fromEvdev(KEY_SCROLLLOCK), 107);
  EXPECT_EQ(MacKeyTable::fromEvdev(KEY_PAUSE), 113);
  EXPECT_EQ(MacKeyTable::toEvdev(105), KEY_F13);
}

TEST(MacKeyTable, ModifierRangeIsCommandToFunction) {
  for (quint16 code = 0; code < 128; ++code)
    EXPECT_EQ(MacKeyTable::isModifier(code), code >= 54 && code <= 63) << code;
}

}  // namespace
}  // namespace qm
