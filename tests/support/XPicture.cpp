/*
 * Copies the server's whole root window into a QImage over a connection opened for this one call;
 * the image is null when a step fails.
 */
#include "support/XPicture.h"

#include "platform/x11/XConnection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::test {

QImage pictureOfDisplay() {
  const std::unique_ptr<x11::XConnection> connection = x11::XConnection::open();
  if (!connection) return {};
  Display* dpy = connection->display();
  XWindowAttributes root{};
  if (!XGetWindowAttributes(dpy, Window(connection->root()), &root)) return {};
  x11::XErrorTrap trap(*connection);
  XImage* image = XGetImage(dpy, Window(connection->root()), 0, 0, unsigned(root.width),
                            unsigned(root.height), AllPlanes, ZPixmap);
  if (!trap.ok() || !image) {
    if (image) XDestroyImage(image);
    return {};
  }
  // The tests' servers are 24-bit deep, kept in 32 bits a pixel (as QImage's RGB32).
  QImage picture;
  // The QImage made on image->data only borrows those bytes, so copy() has to run before
  // XDestroyImage frees them. Any other pixel size leaves the picture null.
  if (image->bits_per_pixel == 32)
    picture = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                     image->bytes_per_line, QImage::Format_RGB32)
                  .copy();
  XDestroyImage(image);
  return picture;
}

}  // namespace qm::test
