#include "server/binary/binary_listing.h"

#include "tree/command_messages.h"
#include "tree/dispatch_state.h"

namespace trlab {

namespace {

bool boolProperty(const TreeNode& node, const char* key) {
    const NodeProperty* p = node.property(key);
    return p && std::holds_alternative<bool>(*p) && std::get<bool>(*p);
}

void appendLine(const std::shared_ptr<TreeNode>& node, std::uint32_t flags, bool leavesOnly,
                std::string& out) {
    if (boolProperty(*node, "nolist")) {
        return;
    }
    if (leavesOnly && (node->childCount() > 0 || !node->endpoint())) {
        return;
    }
    if ((flags & kListSettingsOnly) && !boolProperty(*node, "setting")) {
        return;
    }
    std::string line;
    if (flags & kListFullPath) {
        line = "/" + DispatcherNodePath(node, treeRoot());
        if (line.size() > kBinaryListingMaxLine) {
            return;
        }
    } else {
        line = node->name().substr(0, kBinaryListingMaxLine);
    }
    if (out.size() + line.size() + 1 > kBinaryListingMaxBytes) {
        return;
    }
    out += line;
    out += '\n';
}

void listChildren(const std::shared_ptr<TreeNode>& node, std::uint32_t flags, std::string& out) {
    for (const auto& child : node->children()) {
        appendLine(child, flags, (flags & kListLeavesOnly) != 0, out);
        if (flags & kListRecursive) {
            listChildren(child, flags, out);
        }
    }
}

}  // namespace

std::string BinaryListNodes(const NodeSet& set, std::uint32_t flags) {
    std::string out;
    for (const auto& node : set) {
        if (node->childCount() > 0) {
            listChildren(node, flags, out);
        } else {
            appendLine(node, flags, true, out);
        }
    }
    return out;
}

}  // namespace trlab
