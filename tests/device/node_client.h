// Test helpers that act as a client on a device's endpoints: find a node by its path below
// the device node and send it gets and sets through the device state's message handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_state.h"
#include "tree/command_messages.h"
#include "tree/dispatcher_tree.h"
#include "tree/tree_node.h"

namespace trlab::testing {

// The node at a "/"-separated path below the device node, or null.
inline std::shared_ptr<TreeNode> findNode(impl::DeviceCore& device, const std::string& path) {
    std::shared_ptr<TreeNode> node = device.deviceState->tree->node;
    std::stringstream parts(path);
    std::string part;
    // A name that matches no child leaves node null, which ends the walk and becomes the result.
    // Of several children with the same name the first is taken, and an empty path yields the
    // device node itself.
    while (node && std::getline(parts, part, '/')) {
        std::shared_ptr<TreeNode> next;
        for (const auto& child : node->children()) {
            if (child->name() == part) {
                next = child;
                break;
            }
        }
        node = next;
    }
    return node;
}

// A path without an endpoint marks the running test as failed but does not stop it: the senders
// below cast the -1 to 0xFFFFFFFF and still pass the message to the handler.
inline int epIdAt(impl::DeviceCore& device, const std::string& path) {
    std::shared_ptr<TreeNode> node = findNode(device, path);
    if (!node || !node->endpoint()) {
        ADD_FAILURE() << "no endpoint at " << path;
        return -1;
    }
    return node->endpoint()->id;
}

inline QXResult_enum getNode(impl::DeviceCore& device, const std::string& path,
                             std::uint16_t tagA = 7, std::uint16_t tagB = 3) {
    NodeActionMessage m;
    m.kind = NODE_ACTION_GET_VALUE;
    m.tagA = tagA;
    m.tagB = tagB;
    m.epId = static_cast<std::uint32_t>(epIdAt(device, path));
    return DeviceStateMsgHandler(device, m);
}

inline QXResult_enum setInteger(impl::DeviceCore& device, const std::string& path,
                                std::int64_t value) {
    NodeActionMessage m;
    m.kind = NODE_ACTION_SET_INTEGER;
    m.tagA = 7;
    m.tagB = 3;
    m.epId = static_cast<std::uint32_t>(epIdAt(device, path));
    // Both number forms are filled because a number callback receives both. Beyond 2^53 the double
    // may be rounded, while integerValue stays exact.
    m.integerValue = value;
    m.doubleValue = static_cast<double>(value);
    return DeviceStateMsgHandler(device, m);
}

inline QXResult_enum setDouble(impl::DeviceCore& device, const std::string& path, double value) {
    NodeActionMessage m;
    m.kind = NODE_ACTION_SET_DOUBLE;
    m.tagA = 7;
    m.tagB = 3;
    m.epId = static_cast<std::uint32_t>(epIdAt(device, path));
    m.doubleValue = value;
    // NaN fails value == value, and the bounds keep the cast inside std::int64_t, outside of which
    // it is undefined. So 2.7 gives 2, while NaN, infinities and 1e30 give 0 instead of a limit.
    m.integerValue =
        value == value && value < 9.2e18 && value > -9.2e18 ? static_cast<std::int64_t>(value) : 0;
    return DeviceStateMsgHandler(device, m);
}

inline QXResult_enum setBytes(impl::DeviceCore& device, const std::string& path,
                              const std::vector<std::uint8_t>& bytes) {
    NodeActionMessage m;
    m.kind = NODE_ACTION_SET_BYTES;
    m.tagA = 7;
    m.tagB = 3;
    m.epId = static_cast<std::uint32_t>(epIdAt(device, path));
    // The message borrows the caller's buffer, which has to live until the handler returns.
    m.bytes = bytes.data();
    m.byteCount = static_cast<std::uint32_t>(bytes.size());
    return DeviceStateMsgHandler(device, m);
}

inline std::string textOf(const std::vector<std::uint8_t>& byteArrayValue) {
    // The first four bytes are dropped unread: six bytes give a text of two characters, four or
    // fewer give an empty string.
    if (byteArrayValue.size() < 4) {
        return {};
    }
    return std::string(byteArrayValue.begin() + 4, byteArrayValue.end());
}

}  // namespace trlab::testing
