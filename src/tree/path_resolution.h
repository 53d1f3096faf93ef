// Resolution of client paths into node sets: a session's current working path and a
// command's path argument, with "..", ".", absolute and relative paths, numeric components
// and "*" wildcards.
//
// Thread-safety: callers hold commandLock() shared for the whole command, so the tree does
//   not change shape under the resolution. The functions keep no state.
#pragma once

#include <memory>
#include <string>

#include "tree/node_set.h"
#include "tree/tree_node.h"

namespace trlab {

// Resolves argument against the nodes of the current path (treeRoot() when current is blank).
// A blank argument gives the current set itself.
NodeSet DispatcherFindNodes(const std::string& current, const std::string& argument);
// The same, filling result (which is replaced).
void DispatcherFindNodes(NodeSet& result, const std::string& current, const std::string& argument);

// Union of DispatcherFindPath over each space-separated piece of text.
NodeSet DispatcherFindPatternList(const NodeSet& start, const std::string& text);
// One "/"-separated path from the start set.
NodeSet DispatcherFindPath(const NodeSet& start, const std::string& path);
// Every child of every node of the set that matches the component, each once.
NodeSet DispatcherMatchChildren(const NodeSet& set, const std::string& component);
// The node's name matches the component as a glob, or its number equals the component read
// as an optionally negative decimal.
bool DispatcherNodeMatches(const TreeNode& node, const std::string& component);
// Case-insensitive glob with "*" as the only wildcard; a trailing "*" after a completely
// matched name does not match.
bool DispatcherGlobMatch(const std::string& name, const std::string& pattern);

// The number of nodes of the set that have an endpoint.
std::size_t countEndpointNodes(const NodeSet& set);

}  // namespace trlab
