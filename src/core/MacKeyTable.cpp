/*
 * Translates between Mac key codes, as used on the wire, and Linux evdev codes through two arrays
 * computed at compile time. The forward array is written by hand as pairs, and the reverse one is
 * derived from it, with three extra PC keys added. Each evdev code occurs once in the pairs, so a
 * mapped wire code survives the trip to evdev and back. The lookups only index these constants, so
 * they share no mutable state and need no set-up call.
 */
#include "core/MacKeyTable.h"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace qm {
namespace {

// Wire code -> evdev code; 0 (KEY_RESERVED) marks a code without a key.
constexpr std::array<int, 128> buildForward() {
  // Starts as all zeros, so a wire code without a row below, such as 52, reads as having no key.
  std::array<int, 128> t{};
  // Each row is a wire code and its evdev key. The wire codes do not follow key order: 22 is the 6
  // key and 23 the 5 key. Keep the evdev side free of duplicates, or the reverse table would keep
  // just the highest wire code for that key.
  const std::pair<int, int> rows[] = {
      {0, KEY_A},           {1, KEY_S},          {2, KEY_D},           {3, KEY_F},
      {4, KEY_H},           {5, KEY_G},          {6, KEY_Z},           {7, KEY_X},
      {8, KEY_C},           {9, KEY_V},          {10, KEY_102ND},      {11, KEY_B},
      {12, KEY_Q},          {13, KEY_W},         {14, KEY_E},          {15, KEY_R},
      {16, KEY_Y},          {17, KEY_T},         {18, KEY_1},          {19, KEY_2},
      {20, KEY_3},          {21, KEY_4},         {22, KEY_6},          {23, KEY_5},
      {24, KEY_EQUAL},      {25, KEY_9},         {26, KEY_7},          {27, KEY_MINUS},
      {28, KEY_8},          {29, KEY_0},         {30, KEY_RIGHTBRACE}, {31, KEY_O},
      {32, KEY_U},          {33, KEY_LEFTBRACE}, {34, KEY_I},          {35, KEY_P},
      {36, KEY_ENTER},      {37, KEY_L},         {38, KEY_J},          {39, KEY_APOSTROPHE},
      {40, KEY_K},          {41, KEY_SEMICOLON}, {42, KEY_BACKSLASH},  {43, KEY_COMMA},
      {44, KEY_SLASH},      {45, KEY_N},         {46, KEY_M},          {47, KEY_DOT},
      {48, KEY_TAB},        {49, KEY_SPACE},     {50, KEY_GRAVE},      {51, KEY_BACKSPACE},
      {53, KEY_ESC},        {54, KEY_RIGHTMETA}, {55, KEY_LEFTMETA},   {56, KEY_LEFTSHIFT},
      {57, KEY_CAPSLOCK},   {58, KEY_LEFTALT},   {59, KEY_LEFTCTRL},   {60, KEY_RIGHTSHIFT},
      {61, KEY_RIGHTALT},   {62, KEY_RIGHTCTRL}, {64, KEY_F17},        {65, KEY_KPDOT},
      {67, KEY_KPASTERISK}, {69, KEY_KPPLUS},    {71, KEY_NUMLOCK},    {72, KEY_VOLUMEUP},
      {73, KEY_VOLUMEDOWN}, {74, KEY_MUTE},      {75, KEY_KPSLASH},    {76, KEY_KPENTER},
      {78, KEY_KPMINUS},    {79, KEY_F18},       {80, KEY_F19},        {81, KEY_KPEQUAL},
      {82, KEY_KP0},        {83, KEY_KP1},       {84, KEY_KP2},        {85, KEY_KP3},
      {86, KEY_KP4},        {87, KEY_KP5},       {88, KEY_KP6},        {89, KEY_KP7},
      {90, KEY_F20},        {91, KEY_KP8},       {92, KEY_KP9},        {93, KEY_YEN},
      {94, KEY_RO},         {95, KEY_KPJPCOMMA}, {96, KEY_F5},         {97, KEY_F6},
      {98, KEY_F7},         {99, KEY_F3},        {100, KEY_F8},        {101, KEY_F9},
      {102, KEY_HANJA},     {103, KEY_F11},      {104, KEY_HANGEUL},   {105, KEY_F13},
      {106, KEY_F16},       {107, KEY_F14},      {109, KEY_F10},       {110, KEY_COMPOSE},
      {111, KEY_F12},       {113, KEY_F15},      {114, KEY_INSERT},    {115, KEY_HOME},
      {116, KEY_PAGEUP},    {117, KEY_DELETE},   {118, KEY_F4},        {119, KEY_END},
      {120, KEY_F2},        {121, KEY_PAGEDOWN}, {122, KEY_F1},        {123, KEY_LEFT},
      {124, KEY_RIGHT},     {125, KEY_DOWN},     {126, KEY_UP},
  };
  // Caps Lock keeps its place; Keypad Clear (71) sits where Num Lock does;
  // Help (114) where Insert does; the Eisu and Kana keys (102, 104) are the
  // HID Lang2 and Lang1 keys, which Linux names Hanja and Hangeul.
  for (auto [mac, evdev] : rows) t[mac] = evdev;
  return t;
}

// Being constexpr, a row with a wire code outside 0 to 127 would stop the build instead of writing
// past the array.
constexpr std::array<int, 128> kForward = buildForward();

// Evdev codes stay below KEY_F24 + 1 in the table; larger codes have no wire code.
constexpr int kEvdevLimit = KEY_F24 + 1;

constexpr std::array<int, kEvdevLimit> buildReverse() {
  std::array<int, kEvdevLimit> r{};
  // Empty is -1 here, not 0 as in the forward table, because wire code 0 is a real key (A).
  for (auto& v : r) v = -1;
  for (int mac = 0; mac < 128; ++mac) {
    if (kForward[mac] != 0) r[kForward[mac]] = mac;
  }
  // PC keys that a Mac reads as function keys.
  r[KEY_SYSRQ] = 105;       // F13
  r[KEY_SCROLLLOCK] = 107;  // F14
  r[KEY_PAUSE] = 113;       // F15
  return r;
}

constexpr std::array<int, kEvdevLimit> kReverse = buildReverse();

}  // namespace

std::optional<int> MacKeyTable::toEvdev(quint16 macCode) {
  // The range test must come first, since a quint16 can go far beyond the 128 entries.
  if (macCode >= kForward.size() || kForward[macCode] == 0) return std::nullopt;
  return kForward[macCode];
}

std::optional<quint16> MacKeyTable::fromEvdev(int evdevCode) {
  // Rejects negative codes and KEY_RESERVED (0) before indexing, then anything above KEY_F24. A
  // code in range but without a Mac counterpart is caught by the -1.
  if (evdevCode <= 0 || evdevCode >= kEvdevLimit || kReverse[evdevCode] < 0) return std::nullopt;
  return static_cast<quint16>(kReverse[evdevCode]);
}

// Lists the wire codes toEvdev accepts, in ascending order. The PC aliases add nothing, as their
// codes already have rows.
QList<quint16> MacKeyTable::mappedCodes() {
  QList<quint16> codes;
  for (quint16 mac = 0; mac < kForward.size(); ++mac) {
    if (kForward[mac] != 0) codes.append(mac);
  }
  return codes;
}

}  // namespace qm
