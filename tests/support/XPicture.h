#pragma once

// A picture of everything the test's X server (DISPLAY) shows, taken from the
// server itself: for a failure's account in tests that run without a GUI
// application object (support/Screenshot.h saves it). Xlib stays inside
// XPicture.cpp.

#include <QImage>

namespace qm::test {

// The whole root window as the server has it now (every window, frames
// included); null when there is no display or it could not be read.
QImage pictureOfDisplay();

}  // namespace qm::test
