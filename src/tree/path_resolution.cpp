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

// Glob matching in linear memory and O(name x pattern) time, whatever a client's pattern
// holds. A "*" matches any run of characters, except that a "*" group that ends the pattern
// must match at least one: once the name is matched completely, a trailing "*" fails. The
// pattern is turned into tokens with that rule made explicit (the trailing group becomes
// "one character, then any run"), and matched by the usual greedy walk that returns to the
// last "*" on a mismatch.
class GlobMatcher {
  public:
    explicit GlobMatcher(const std::string& pattern) {
        tokens_.reserve(pattern.size() + 1);
        for (char c : pattern) {
            if (c == '*') {
                if (tokens_.empty() || tokens_.back() != kStar) {
                    tokens_.push_back(kStar);
                }
            } else {
                tokens_.push_back(static_cast<unsigned char>(upper(c)));
            }
        }
        if (!tokens_.empty() && tokens_.back() == kStar) {
            tokens_.back() = kAnyOne;
            tokens_.push_back(kStar);
        }
    }

    bool matches(const std::string& name) const {
        const std::size_t n = name.size();
        const std::size_t m = tokens_.size();
        std::size_t i = 0;
        std::size_t t = 0;
        std::size_t starToken = m;  // none yet
        std::size_t starName = 0;
        while (i < n) {
            if (t < m && (tokens_[t] == kAnyOne ||
                          tokens_[t] == static_cast<unsigned char>(upper(name[i])))) {
                ++i;
                ++t;
            } else if (t < m && tokens_[t] == kStar) {
                starToken = t++;
                starName = i;
            } else if (starToken != m) {
                t = starToken + 1;
                i = ++starName;
            } else {
                return false;
            }
        }
        while (t < m && tokens_[t] == kStar) {
            ++t;
        }
        return t == m;
    }

  private:
    // Tokens outside the range of a character: a "*" group and "exactly one character".
    static constexpr int kStar = 0x100;
    static constexpr int kAnyOne = 0x101;
    std::vector<int> tokens_;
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
    return GlobMatcher(pattern).matches(name);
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
