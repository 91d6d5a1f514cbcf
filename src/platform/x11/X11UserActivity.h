#pragma once

namespace qm::x11 {

class XConnection;

// Declares user activity to the X server: restarts its screen-saver timer
// and switches a display put to sleep by DPMS back on. False when the
// connection is broken or the server refused.
bool declareUserActivity(XConnection& connection);

}  // namespace qm::x11
