#include "server/client_interface.h"

#include "foundations/logging.h"

namespace trlab {

std::uint32_t IFaceDataBase::dispatchWrite(
    std::size_t endpoints, const std::function<std::uint32_t(const DispatcherSendWait&)>& send) {
    // The sender asks giveUp only while it waits for room, so this tells a wait apart from a
    // copy that found no owner at all.
    bool waited = false;
    DispatcherSendWait wait{[this, &waited] {
        waited = true;
        return stopping();
    }};
    wait.meanwhile = [this] { sendMeanwhile(); };
    const std::uint32_t queued = send(wait);
    if (waited && queued < endpoints && clientGone() && !stopping()) {
        QX_LOG(logging::status)
            << "Session " << getSubscriber()->id
            << ": an instrument took no command for a whole wait and the client has gone; what "
               "it sent and is not carried out yet is dropped.";
        stop();
    }
    return queued;
}

}  // namespace trlab
