#pragma once

#include <QString>

class QWidget;

namespace qm::kit {

// Makes a top-level window read as a window to assistive technologies (a
// "frame" over AT-SPI, where Qt makes a plain QWidget window a "filler"),
// with `description` saying which of the program's windows it is: all of
// them are titled "Quillomere".
// Call it as soon as the window is made, before anything asks for its
// accessible interface (Qt keeps the first one it made).
void describeWindow(QWidget* window, const QString& description);

}  // namespace qm::kit
