#include "server/server_parts.h"

namespace trlab {

// The server's own node tree is not part of this build yet: the server root runs without it.
ServerNodePart makeServerNodePart(exception::ExceptionCarrier&) {
    return ServerNodePart{};
}

// The device engine is not part of this build yet: the server root runs with no devices.
std::shared_ptr<DeviceGroup> makeUsbDeviceGroup(exception::ExceptionCarrier&,
                                                std::weak_ptr<DiscoveryResponder>) {
    return nullptr;
}

}  // namespace trlab
