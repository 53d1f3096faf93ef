#pragma once
// A read-only view of JSON text that walks values where they lie in the text, without
// building a tree: reading a document costs no memory beyond what the reader keeps of it.
// The text is checked as a whole first (JsonView::check); only a view it returned, or a
// child of one, may be walked.
//
// What it accepts and how it presents values follows the property-tree JSON reader: strict
// JSON (UTF-8, a leading byte-order mark skipped), arrays seen as members with empty names,
// duplicate names kept in document order, and every scalar seen as its text (a string
// decoded, a number, true, false or null as written; a container's text is empty).
//
// Ownership: a view points into text the caller owns and must keep unchanged while views
// of it are used. Thread-safety: none needed; views only read.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trlab {

// Text that is not JSON; the message names the line and what was expected.
class JsonSyntaxError : public std::runtime_error {
  public:
    JsonSyntaxError(int line, const std::string& reason)
        : std::runtime_error("JSON line " + std::to_string(line) + ": " + reason),
          line_(line),
          reason_(reason) {}
    // The line the fault is on, counted from 1 after a byte-order mark.
    int line() const noexcept { return line_; }
    // What was expected, without the line.
    const std::string& reason() const noexcept { return reason_; }

  private:
    int line_;
    std::string reason_;
};

class JsonView {
  public:
    // Checks the whole text and returns a view of its root value; throws JsonSyntaxError.
    // Containers nested deeper than maxDepth are refused as well (the walk recurses).
    static JsonView check(std::string_view text, int maxDepth);

    // Number of children: members of an object, elements of an array, 0 for a scalar.
    std::size_t size() const;
    // Looks at the first child only; size() walks them all.
    bool empty() const { return firstChild().value == nullptr; }
    // True for a number written as a number (not as a string).
    bool isNumber() const;
    // The scalar's text (a string decoded); empty for an object or an array.
    std::string data() const;
    // The first child named `name`, in document order; nothing when there is none. Array
    // elements have empty names.
    std::optional<JsonView> find(std::string_view name) const;
    // Calls visit(name, child) for every child in document order; array elements have an
    // empty name.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (Cursor c = firstChild(); c.value != nullptr; c = nextChild(c)) {
            visit(c.name, JsonView(c.value, end_));
        }
    }

  private:
    struct Cursor {
        std::string name;
        const char* value = nullptr;  // nullptr: no more children
        const char* after = nullptr;  // just past the value
    };

    JsonView(const char* at, const char* end) : at_(at), end_(end) {}
    Cursor firstChild() const;
    Cursor nextChild(const Cursor& previous) const;
    Cursor childAt(const char* p) const;

    const char* at_;
    const char* end_;
};

}  // namespace trlab
