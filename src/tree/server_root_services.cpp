#include "tree/server_root_services.h"

#include <mutex>

namespace trlab {

namespace {

std::mutex& servicesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::weak_ptr<ServerRootServices>& servicesSlot() {
    static std::weak_ptr<ServerRootServices> slot;
    return slot;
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
