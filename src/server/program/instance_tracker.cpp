/*
 * Creates the instance guard and rethrows a std::runtime_error from it as a QXException with the
 * same text.
 */
#include "server/program/instance_tracker.h"

#include <stdexcept>

#include "foundations/qx_exception.h"

namespace trlab {

QXInstanceTracker::QXInstanceTracker() {
    try {
        guard_ = std::make_unique<InstanceGuard>();
    } catch (const std::runtime_error& failure) {
        QX_THROW(QXException(failure.what()));
    }
}

}  // namespace trlab
