#include "server/program/server_instance_guard.h"

#include <stdexcept>

#include "foundations/qx_exception.h"

namespace trlab {

ServerInstanceGuard::ServerInstanceGuard() {
    try {
        guard_ = std::make_unique<InstanceGuard>();
    } catch (const std::runtime_error& failure) {
        QX_THROW(QXException(failure.what()));
    }
}

}  // namespace trlab
