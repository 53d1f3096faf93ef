/*
 * Builds two parts of the server root and ties them to their objects through weak references. The
 * server node leaves as a facade plus two functions that call back into it; the device group gets
 * a registry that passes its device reports on to the discovery responder. Each forwarded call
 * locks its weak reference first, so late calls find nothing and return.
 */
#include "server/program/server_parts.h"

#include "device/loop/device_discovery.h"
#include "device/loop/device_group_enc_fx2.h"
#include "discovery/discovery_responder.h"
#include "foundations/qx_exception.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"
#include "server/server_tree/server_node.h"

namespace trlab {

ServerNodePart makeServerNodePart(exception::ExceptionCarrier& workerCarrier,
                                  std::shared_ptr<ServerNodeHost> host) {
    auto node = std::make_shared<ServerNode>(workerCarrier, std::move(host));
    ServerNodePart part;
    part.facade = node;
    std::weak_ptr<ServerNode> weak = node;
    // Captures the weak pointer, so a stored copy of the function doesn't keep the node alive;
    // once the node is gone, every code yields false.
    part.takeDebugTrigger = [weak](int code) {
        const auto alive = weak.lock();
        return alive && alive->takeDebugTrigger(code);
    };
    // Nothing is caught here: an overflow raised by the node reaches the caller, whereas an event
    // for a node already gone is dropped silently.
    part.pushDeviceMessage = [weak](const std::shared_ptr<TreeNode>& deviceNode, char kind) {
        if (const auto alive = weak.lock()) {
            alive->pushDeviceMessage(deviceNode, kind);
        }
    };
    return part;
}

namespace {

// The device objects' view of the discovery responder; calls after the responder is gone
// do nothing.
class ResponderRegistry : public DeviceDiscoveryRegistry {
  public:
    explicit ResponderRegistry(std::weak_ptr<DiscoveryResponder> responder)
        : responder_(std::move(responder)) {}

    void addDevice(const std::string& serial, const std::string& type,
                   const std::string& interfaceName, bool available, const std::string& owner,
                   const std::string& status, const std::string& options) override {
        // The locked pointer shares ownership until the call returns, so the responder can't be
        // destroyed halfway through.
        if (const auto alive = responder_.lock()) {
            alive->addDevice(serial, type, interfaceName, available, owner, status, options);
        }
    }
    void setDeviceConnected(const std::string& serial, const std::string& connected) override {
        if (const auto alive = responder_.lock()) {
            alive->setDeviceConnected(serial, connected);
        }
    }
    void removeDevice(const std::string& serial) override {
        if (const auto alive = responder_.lock()) {
            alive->removeDevice(serial);
        }
    }

  private:
    std::weak_ptr<DiscoveryResponder> responder_;
};

}  // namespace

std::shared_ptr<DeviceGroup> makeUsbDeviceGroup(exception::ExceptionCarrier& workerCarrier,
                                                std::weak_ptr<DiscoveryResponder> responder) {
    // Must come before the move below, which empties `responder` and would make it look expired. A
    // responder lost later raises no error.
    if (responder.expired()) {
        QX_THROW(QXException("The discovery responder is gone."));
    }
    auto registry = std::make_shared<ResponderRegistry>(std::move(responder));
    return std::make_shared<DeviceGroupEncFX2>(workerCarrier, registry, kt5FeatureInitMap());
}

}  // namespace trlab
