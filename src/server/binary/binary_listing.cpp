/*
 * Builds the text of a listing reply from a set of nodes. Each node with children is replaced by
 * the nodes below it, a childless one stands for itself, and both ways pass through one filter
 * that appends a line or nothing.
 */
#include "server/binary/binary_listing.h"

#include "server/node_listing.h"
#include "tree/command_messages.h"
#include "tree/dispatch_state.h"

namespace trlab {

namespace {

void appendLine(const std::shared_ptr<TreeNode>& node, std::uint32_t flags, bool leavesOnly,
                std::string& out) {
    if (NodeIsUnlisted(*node)) {
        return;
    }
    if (leavesOnly && (node->childCount() > 0 || !node->endpoint())) {
        return;
    }
    if ((flags & kListSettingsOnly) && !NodePropertyIsTrue(*node, "setting")) {
        return;
    }
    std::string line;
    if (flags & kListFullPath) {
        line = "/" + DispatcherNodePath(node, treeRoot());
        // A path is left out rather than cut, because a shortened path would no longer lead to its
        // node.
        if (line.size() > kBinaryListingMaxLine) {
            return;
        }
    } else {
        line = node->name().substr(0, kBinaryListingMaxLine);
    }
    // The 1 is the newline. Only this line is dropped; a shorter one later may still fit.
    if (out.size() + line.size() + 1 > kBinaryListingMaxBytes) {
        return;
    }
    out += line;
    out += '\n';
}

}  // namespace

std::string BinaryListNodes(const NodeSet& set, std::uint32_t flags) {
    std::string out;
    for (const auto& node : set) {
        if (node->childCount() > 0) {
            ForEachNodeBelow(node, (flags & kListRecursive) != 0,
                             [&](const std::shared_ptr<TreeNode>& below, int) {
                                 appendLine(below, flags, (flags & kListLeavesOnly) != 0, out);
                             });
        } else {
            // Passing true for leavesOnly, whatever the flags say, drops a childless node that has
            // no endpoint.
            appendLine(node, flags, true, out);
        }
    }
    return out;
}

}  // namespace trlab
