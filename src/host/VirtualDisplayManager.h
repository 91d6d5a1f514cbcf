#pragma once

#include "core/ControlMessage.h"
#include "host/DisplayPort.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm {

class VirtualDisplayManager;

// Process-wide record of which manager created which virtual display, so that
// any part of the host can tell our own displays from real ones. One lock,
// held for one table operation at a time and never across a call out.
class DisplayRegistry {
 public:
  struct Owner {
    const VirtualDisplayManager* manager = nullptr;  // identity only, never used as a pointer
    bool shared = false;                             // the manager of the headless display
  };

  static DisplayRegistry& process();

  void add(DisplayId id, Owner owner);
  void remove(DisplayId id);
  std::optional<Owner> owner(DisplayId id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<DisplayId, Owner> owners_;
};

// Creates software displays, holds them (a display lives exactly as long as
// its entry here) and removes them. One shared manager holds the headless
// display; each high-resolution desktop owns a manager of its own.
//
// A manager's table is not locked: the shared manager is used on the main
// thread only, a desktop's manager only inside that desktop's operations.
class VirtualDisplayManager {
 public:
  // Fixed values of every display created here.
  static constexpr quint32 kVendorId = 0x514D;
  static constexpr quint32 kProductId = 0x4C4F;
  static constexpr double kDotsPerInch = 110;
  static constexpr double kRefreshRate = 60;

  explicit VirtualDisplayManager(std::shared_ptr<DisplayPort> port, bool shared = false,
                                 DisplayRegistry& registry = DisplayRegistry::process());
  // Ends the displays still held; leaves the registry alone (owners remove
  // their displays first).
  ~VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // The shared manager over the process's display port. installShared() must
  // have run first (at start-up).
  static VirtualDisplayManager& shared();
  static void installShared(std::shared_ptr<DisplayPort> port);

  // A new display of width by height points; none when the platform refuses.
  std::optional<DisplayId> create(int width, int height, bool hiDPI, const QString& name);
  // Ends every display of this manager and takes them out of the registry.
  void removeAll();
  // Ends one display of this manager and takes it out of the registry; false
  // when this manager does not hold it.
  bool remove(DisplayId id);
  // The displays held, in the order they were created.
  std::vector<DisplayId> displays() const;
  DisplayPort& port() const { return *port_; }

  // What a display of this manager would be created with now.
  VirtualDisplaySpec specFor(int width, int height, bool hiDPI, const QString& name) const;

  // Process-wide questions, over a port and the registry.
  // True when every online display is one of ours (also when none is online).
  static bool allOnlineDisplaysAreVirtual(DisplayPort& port,
                                          const DisplayRegistry& registry = DisplayRegistry::process());
  // The display to capture when no particular one is wanted or the wanted one
  // failed: the main display, unless that is a high-resolution desktop's.
  static DisplayId captureDisplayID(DisplayPort& port,
                                    const DisplayRegistry& registry = DisplayRegistry::process());
  // A display as the viewer's list shows it; only the headless display (the
  // shared manager's) counts as virtual.
  static DisplayDescriptor describe(DisplayPort& port, DisplayId id,
                                    const DisplayRegistry& registry = DisplayRegistry::process());

 private:
  std::shared_ptr<DisplayPort> port_;
  bool shared_;
  DisplayRegistry& registry_;
  std::vector<std::pair<DisplayId, std::unique_ptr<VirtualDisplay>>> displays_;
};

}  // namespace qm
