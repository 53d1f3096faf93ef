#include "tree/path_resolution.h"

#include <cstdint>
#include <vector>

#include "tree/dispatch_state.h"

namespace trlab {

namespace {

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Matches name from n against pattern from p. Results are memoised per (n, p), so a pattern
// with many "*" costs at most name length x pattern length tries, not exponentially many.
class GlobMatcher {
  public:
    GlobMatcher(const std::string& name, const std::string& pattern)
        : name_(name), pattern_(pattern), memo_((name.size() + 1) * (pattern.size() + 1), 0) {}

    bool match(std::size_t n, std::size_t p) {
        std::int8_t& known = memo_[n * (pattern_.size() + 1) + p];
        if (known != 0) {
            return known > 0;
        }
        const bool result = compute(n, p);
        known = result ? 1 : -1;
        return result;
    }

  private:
    bool compute(std::size_t n, std::size_t p) {
        while (n < name_.size()) {
            if (p >= pattern_.size()) {
                return false;
            }
            if (pattern_[p] == '*') {
                while (p < pattern_.size() && pattern_[p] == '*') {
                    ++p;
                }
                for (; n < name_.size(); ++n) {
                    if (match(n, p)) {
                        return true;
                    }
                }
                return p >= pattern_.size();
            }
            if (upper(name_[n]) != upper(pattern_[p])) {
                return false;
            }
            ++n;
            ++p;
        }
        return p >= pattern_.size();
    }

    const std::string& name_;
    const std::string& pattern_;
    std::vector<std::int8_t> memo_;
};

// Reads a component as a number: digits accumulate, one "-" anywhere negates; anything
// else (a second "-", another character) is no number. An empty component reads 0.
bool readComponentNumber(const std::string& component, std::int32_t* value) {
    std::uint32_t magnitude = 0;
    bool negative = false;
    for (char c : component) {
        if (c >= '0' && c <= '9') {
            magnitude = magnitude * 10u + static_cast<std::uint32_t>(c - '0');
        } else if (c == '-' && !negative) {
            negative = true;
        } else {
            return false;
        }
    }
    const std::uint32_t bits = negative ? 0u - magnitude : magnitude;
    *value = static_cast<std::int32_t>(bits);
    return true;
}

}  // namespace

bool DispatcherGlobMatch(const std::string& name, const std::string& pattern) {
    return GlobMatcher(name, pattern).match(0, 0);
}

bool DispatcherNodeMatches(const TreeNode& node, const std::string& component) {
    if (!node.name().empty() && DispatcherGlobMatch(node.name(), component)) {
        return true;
    }
    std::int32_t value = 0;
    if (!readComponentNumber(component, &value)) {
        return false;
    }
    return value == static_cast<std::int32_t>(node.number());
}

NodeSet DispatcherMatchChildren(const NodeSet& set, const std::string& component) {
    std::vector<std::shared_ptr<TreeNode>> matches;
    for (const auto& node : set) {
        for (const auto& child : node->children()) {
            if (DispatcherNodeMatches(*child, component)) {
                matches.push_back(child);
            }
        }
    }
    return NodeSet(std::move(matches));
}

NodeSet DispatcherFindPath(const NodeSet& start, const std::string& path) {
    NodeSet working = start;
    std::size_t begin = 0;
    bool first = true;
    while (true) {
        const std::size_t slash = path.find('/', begin);
        const std::string component =
            path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        if (component.empty()) {
            if (first) {
                // A leading "/": the topmost ancestor of each node.
                std::vector<std::shared_ptr<TreeNode>> tops;
                for (const auto& node : working) {
                    auto top = node;
                    for (auto parent = top->parent(); parent; parent = top->parent()) {
                        top = parent;
                    }
                    tops.push_back(top);
                }
                working = NodeSet(std::move(tops));
            }
        } else if (component == "..") {
            std::vector<std::shared_ptr<TreeNode>> parents;
            for (const auto& node : working) {
                if (auto parent = node->parent()) {
                    parents.push_back(parent);
                }
            }
            working = NodeSet(std::move(parents));
        } else if (component != ".") {
            working = DispatcherMatchChildren(working, component);
        }
        first = false;
        if (slash == std::string::npos) {
            break;
        }
        begin = slash + 1;
    }
    return working;
}

NodeSet DispatcherFindPatternList(const NodeSet& start, const std::string& text) {
    NodeSet result;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t space = text.find(' ', begin);
        if (space == std::string::npos) {
            space = text.size();
        }
        if (space > begin) {
            result.merge(DispatcherFindPath(start, text.substr(begin, space - begin)));
        }
        begin = space + 1;
    }
    return result;
}

NodeSet DispatcherFindNodes(const std::string& current, const std::string& argument) {
    const NodeSet rootSet{treeRoot()};
    NodeSet base = isBlank(current) ? rootSet : DispatcherFindPatternList(rootSet, current);
    if (isBlank(argument)) {
        return base;
    }
    return DispatcherFindPatternList(base, argument);
}

void DispatcherFindNodes(NodeSet& result, const std::string& current, const std::string& argument) {
    result = DispatcherFindNodes(current, argument);
}

std::size_t countEndpointNodes(const NodeSet& set) {
    std::size_t count = 0;
    for (const auto& node : set) {
        if (node->endpoint()) {
            ++count;
        }
    }
    return count;
}

}  // namespace trlab
