#include "tree/server_root_services.h"

#include <mutex>

namespace trlab {

namespace {

// Never destroyed on purpose: a device thread that ends while the program exits still
// notifies the server root from its device's destructor, after the exit handlers would
// have destroyed ordinary statics. It then finds no server root instead of freed memory.
std::mutex& servicesMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::weak_ptr<ServerRootServices>& servicesSlot() {
    static auto* slot = new std::weak_ptr<ServerRootServices>;
    return *slot;
}

}  // namespace

void setServerRootServices(std::weak_ptr<ServerRootServices> services) {
    std::lock_guard guard(servicesMutex());
    servicesSlot() = std::move(services);
}

std::shared_ptr<ServerRootServices> getServerRootServices() {
    std::lock_guard guard(servicesMutex());
    return servicesSlot().lock();
}

}  // namespace trlab
