#pragma once

namespace qm {

// What the desktop lets this program do as a host: show the screen to a viewer
// and post the viewer's input. Asked by the start-up setup check, the menu
// panel and the setup window. Main thread.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;

  // Screen capture is available.
  virtual bool screen() = 0;
  // Input events can be posted (mouse, keyboard).
  virtual bool input() = 0;
  // The desktop session can be shared at all. On Linux only an X11 session
  // can: in a Wayland session X11 programs see only other X11 programs.
  virtual bool shareableSession() { return true; }
  // Ask the desktop to grant the permission, where it asks the user at all.
  // The answer shows in a later screen() or input().
  virtual void requestScreen() = 0;
  virtual void requestInput() = 0;
};

}  // namespace qm
