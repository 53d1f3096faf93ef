// A subtree's descriptions as text, for golden listings written from the node tables: every
// node depth first in child order with its kind, order index and endpoint precision, then its
// properties in key order, each written so that its type shows (integers bare, doubles with a
// trailing "d", booleans as true/false, texts in quotes, option tables one entry a line).
#pragma once

#include <charconv>
#include <sstream>
#include <string>
#include <variant>

#include "tree/dispatcher_tree.h"
#include "tree/tree_node.h"

namespace trlab::testing {

// The shortest plain decimal that reads back as the same double, with a "d" so 2.0 is not
// taken for 2.
inline std::string listingDouble(double value) {
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    return std::string(text, end) + "d";
}

inline void listProperty(std::ostringstream& out, const std::string& key,
                         const NodeProperty& value) {
    out << "  " << key << ":";
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        out << ' ' << *i << '\n';
    } else if (const auto* d = std::get_if<double>(&value)) {
        out << ' ' << listingDouble(*d) << '\n';
    } else if (const auto* b = std::get_if<bool>(&value)) {
        out << ' ' << (*b ? "true" : "false") << '\n';
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        out << " \"" << *s << "\"\n";
    } else if (const auto* list = std::get_if<NodeOptionList>(&value)) {
        out << '\n';
        for (std::uint64_t k = 0; k < list->count; ++k) {
            const NodeOption& option = list->first[k];
            out << "    " << option.value << " \"" << option.text << '"'
                << (option.key.empty() ? "" : " key=" + option.key) << '\n';
        }
    } else if (const auto* doubles = std::get_if<NodeDoubleOptionList>(&value)) {
        out << '\n';
        for (std::uint64_t k = 0; k < doubles->count; ++k) {
            const NodeDoubleOption& option = doubles->first[k];
            out << "    " << listingDouble(option.value) << " \"" << option.text << '"'
                << (option.key.empty() ? "" : " key=" + option.key) << '\n';
        }
    }
}

inline void listSubtree(std::ostringstream& out, const TreeNode& node, const std::string& path) {
    out << path << " kind=" << node.kind() << " order=" << node.orderIndex();
    if (node.endpoint()) {
        out << " precision=" << node.endpoint()->precision;
    }
    out << '\n';
    for (const auto& [key, value] : node.properties()) {
        listProperty(out, key, value);
    }
    for (const auto& child : node.children()) {
        listSubtree(out, *child, path + "/" + child->name());
    }
}

inline std::string listing(const TreeNode& node, const std::string& path) {
    std::ostringstream out;
    listSubtree(out, node, path);
    return out.str();
}

}  // namespace trlab::testing
