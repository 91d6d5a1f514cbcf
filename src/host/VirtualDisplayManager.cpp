/*
 * Creates virtual displays through a DisplayPort, keeps the objects that hold them alive, and
 * records each id in a registry together with the manager that made it. create() asks the port
 * first, then fills the manager's table, then the registry; removal ends the display before its
 * registry entry goes. The static queries at the end combine the port's online displays with that
 * registry to tell shared, desktop-owned and unregistered displays apart. installShared() has to
 * run before the first shared(), which keeps the port it finds at that moment.
 */
#include "host/VirtualDisplayManager.h"

#include "core/Log.h"

#include <QtGlobal>

#include <algorithm>

namespace qm {

DisplayRegistry& DisplayRegistry::process() {
  static auto* registry = new DisplayRegistry;  // lives for the whole run
  return *registry;
}

void DisplayRegistry::add(DisplayId id, Owner owner) {
  std::lock_guard lock(mutex_);
  owners_[id] = owner;
}

void DisplayRegistry::remove(DisplayId id) {
  std::lock_guard lock(mutex_);
  owners_.erase(id);
}

std::optional<DisplayRegistry::Owner> DisplayRegistry::owner(DisplayId id) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(id);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

namespace {
std::shared_ptr<DisplayPort>& sharedPort() {
  // Never deleted, so the order of destructors at exit cannot invalidate it. The pointer inside is
  // null until installShared() runs.
  static auto* port = new std::shared_ptr<DisplayPort>;
  return *port;
}
}  // namespace

VirtualDisplayManager::VirtualDisplayManager(std::shared_ptr<DisplayPort> port, bool shared,
                                             DisplayRegistry& registry)
    : port_(std::move(port)), shared_(shared), registry_(registry) {}

VirtualDisplayManager::~VirtualDisplayManager() = default;

void VirtualDisplayManager::installShared(std::shared_ptr<DisplayPort> port) {
  sharedPort() = std::move(port);
}

VirtualDisplayManager& VirtualDisplayManager::shared() {
  static VirtualDisplayManager* manager = [] {
    if (!sharedPort())
      qFatal("the display port was not installed before the shared display manager was used");
    return new VirtualDisplayManager(sharedPort(), true);
  }();
  return *manager;
}

VirtualDisplaySpec VirtualDisplayManager::specFor(int width, int height, bool hiDPI,
                                                  const QString& name) const {
  VirtualDisplaySpec spec;
  spec.name = name;
  spec.width = width;
  spec.height = height;
  spec.hiDPI = hiDPI;
  // hiDPI doubles the pixel limit on each axis but leaves the physical size alone: 1100 by 550
  // points allow 2200 by 1100 pixels and still measure 254 by 127 mm.
  spec.maxPixelsWide = hiDPI ? width * 2 : width;
  spec.maxPixelsHigh = hiDPI ? height * 2 : height;
  // The physical size follows the point size, as of a 110 dpi panel.
  spec.widthMm = width * 25.4 / kDotsPerInch;
  spec.heightMm = height * 25.4 / kDotsPerInch;
  spec.vendorId = kVendorId;
  spec.productId = kProductId;
  spec.serialNumber = quint32(displays_.size() + 1);
  spec.refreshRate = kRefreshRate;
  return spec;
}

std::optional<DisplayId> VirtualDisplayManager::create(int width, int height, bool hiDPI,
                                                       const QString& name) {
  auto display = port_->createVirtualDisplay(specFor(width, height, hiDPI, name));
  if (!display) return std::nullopt;
  // Read before the move below, which leaves display null.
  const DisplayId id = display->id();
  displays_.emplace_back(id, std::move(display));
  registry_.add(id, {this, shared_});
  log::host(QStringLiteral("virtual display %1 created: %2x%3 hiDPI=%4")
                .arg(id)
                .arg(width)
                .arg(height)
                .arg(hiDPI ? "true" : "false"));
  return id;
}

void VirtualDisplayManager::removeAll() {
  auto taken = std::move(displays_);
  displays_.clear();
  std::vector<DisplayId> ids;
  for (auto& [id, display] : taken) ids.push_back(id);
  taken.clear();  // ends the displays
  // The entries go last: while a display is still ending, a lookup keeps finding it as ours
  // instead of taking it for a physical one.
  for (DisplayId id : ids) registry_.remove(id);
}

bool VirtualDisplayManager::remove(DisplayId id) {
  auto it = std::find_if(displays_.begin(), displays_.end(), [&](auto& e) { return e.first == id; });
  if (it == displays_.end()) return false;
  auto display = std::move(it->second);
  displays_.erase(it);
  display.reset();
  registry_.remove(id);
  return true;
}

std::vector<DisplayId> VirtualDisplayManager::displays() const {
  std::vector<DisplayId> ids;
  for (auto& e : displays_) ids.push_back(e.first);
  return ids;
}

bool VirtualDisplayManager::allOnlineDisplaysAreVirtual(DisplayPort& port, const DisplayRegistry& registry) {
  for (const DisplayInfo& d : port.onlineDisplays())
    if (!registry.owner(d.id)) return false;
  return true;
}

// Example: main is 7, registered by an unshared manager, and display 2 mirrors it, so 2 is
// returned. Without a mirror, the first online display that is unregistered or shared is taken; if
// there is none, main is returned after all.
DisplayId VirtualDisplayManager::captureDisplayID(DisplayPort& port, const DisplayRegistry& registry) {
  const DisplayId main = port.mainDisplay();
  const auto online = port.onlineDisplays();
  // An id that is not in the registry gives false, so physical displays pass as candidates just
  // like the shared manager's.
  auto isOtherManagers = [&](DisplayId id) {
    auto owner = registry.owner(id);
    return owner && !owner->shared;
  };
  if (!isOtherManagers(main)) return main;
  // Main is a high-resolution desktop's display: prefer the physical display
  // that mirrors it, then any display that is not another desktop's.
  std::vector<const DisplayInfo*> candidates;
  for (auto& d : online)
    if (!isOtherManagers(d.id)) candidates.push_back(&d);
  for (auto* d : candidates)
    if (d->mirrorOf == main) return d->id;
  if (!candidates.empty()) return candidates.front()->id;
  return main;
}

DisplayDescriptor VirtualDisplayManager::describe(DisplayPort& port, DisplayId id,
                                                  const DisplayRegistry& registry) {
  DisplayDescriptor d;
  d.id = id;
  auto info = port.find(id);
  // An id the port does not know keeps the descriptor's initial sizes; the fallback name and the
  // registry check below still apply.
  if (info) {
    const QSize pixels = info->pixelSize();
    d.pixelWidth = pixels.width();
    d.pixelHeight = pixels.height();
    d.pointWidth = info->bounds.width();
    d.pointHeight = info->bounds.height();
    d.isMain = info->isMain;
    d.name = info->name;
  }
  if (d.name.isEmpty()) d.name = QStringLiteral("Display %1").arg(id);
  auto owner = registry.owner(id);
  d.isVirtual = owner && owner->shared;
  return d;
}

}  // namespace qm
