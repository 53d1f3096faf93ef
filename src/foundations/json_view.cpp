/*
 * Checks JSON text once against the grammar, then walks it in place with unchecked helpers.
 * Checker moves one pointer through the text by recursive descent and throws at the first fault,
 * so a view exists only for text that passed. The views then step from child to child: firstChild
 * and nextChild find where a child starts, and childAt decodes its name and scans to its end.
 * Strings are decoded only when a name or a scalar's text is needed. Loosening a rule in Checker
 * can send the walking helpers past the end of the text.
 */
#include "foundations/json_view.h"

#include <algorithm>
#include <cctype>

namespace trlab {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Trailing bytes after a UTF-8 lead byte, -1 for a byte that cannot lead.
int trailingBytes(unsigned char c) {
    // The mask drops the top bit, so the index has meaning only for bytes from 0x80 up: 'b' (0x62)
    // would pick the same entry as the lead byte 0xe2. string() handles ASCII before calling.
    static const signed char table[] = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 3, -1};
    return table[(c & 0x7f) >> 3];
}

const char* skipSpace(const char* p, const char* end) {
    while (p < end && isSpace(*p)) {
        ++p;
    }
    return p;
}

// The walking helpers below run only over checked text, so they need no bounds beyond what
// the check proved.
const char* skipString(const char* p) {
    ++p;
    while (*p != '"') {
        p += *p == '\\' ? 2 : 1;
    }
    return p + 1;
}

const char* skipValue(const char* p, const char* end) {
    if (*p == '"') {
        return skipString(p);
    }
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (true) {
            // Strings are skipped whole, so brackets inside them do not count: in ["]"] the depth
            // goes 1, then 0 at the last character.
            if (*p == '"') {
                p = skipString(p);
                continue;
            }
            // One counter serves both bracket kinds, because the check has proved that they pair
            // up.
            if (*p == '{' || *p == '[') {
                ++depth;
            } else if (*p == '}' || *p == ']') {
                --depth;
            }
            ++p;
            if (depth == 0) {
                return p;
            }
        }
    }
    // A scalar ends at the first character no number or literal contains, such as a comma, bracket
    // or space. The bound is needed because a root scalar may run to the end of the text.
    while (p < end && (std::isalnum(static_cast<unsigned char>(*p)) != 0 || *p == '+' ||
                       *p == '-' || *p == '.')) {
        ++p;
    }
    return p;
}

// Needs four characters already known to be hex digits; the -1 of hexValue would be mixed into the
// result unnoticed.
unsigned hexQuad(const char* p) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        value = value * 16 + static_cast<unsigned>(hexValue(p[i]));
    }
    return value;
}

// Puts the high bits in the lead byte and six bits in each byte after it: 0x20ac becomes e2 82 ac.
void appendUtf8(std::string& out, unsigned codepoint) {
    if (codepoint <= 0x7f) {
        out += static_cast<char>(codepoint);
    } else if (codepoint <= 0x7ff) {
        out += static_cast<char>(0xc0 | (codepoint >> 6));
        out += static_cast<char>(0x80 | (codepoint & 0x3f));
    } else if (codepoint <= 0xffff) {
        out += static_cast<char>(0xe0 | (codepoint >> 12));
        out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codepoint & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (codepoint >> 18));
        out += static_cast<char>(0x80 | ((codepoint >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((codepoint >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (codepoint & 0x3f));
    }
}

std::string decodeString(const char* p) {
    std::string out;
    ++p;
    while (*p != '"') {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        const char kind = p[1];
        p += 2;
        switch (kind) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned codepoint = hexQuad(p);
                p += 4;
                if ((codepoint & 0xfc00) == 0xd800) {
                    const unsigned low = hexQuad(p + 2);
                    p += 6;
                    codepoint = 0x10000 + (((codepoint & 0x3ff) << 10) | (low & 0x3ff));
                }
                appendUtf8(out, codepoint);
                break;
            }
            default: out += kind; break;  // '"', '\\', '/'
        }
    }
    return out;
}

// The grammar check: one pass over the text, recursing once per nesting level.
class Checker {
  public:
    Checker(std::string_view text, int maxDepth)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
          maxDepth_(maxDepth) {}

    const char* root() {
        if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xef) {
            // A byte-order mark is skipped as a whole, like the property-tree reader does.
            p_ += std::min<std::ptrdiff_t>(3, end_ - p_);
            begin_ = p_;
        }
        skip();
        // Taken after the leading space, because a view tells its kind from the very first
        // character it points at.
        const char* at = p_;
        value(0);
        skip();
        if (p_ != end_) {
            fail("garbage after data");
        }
        return at;
    }

  private:
    // Lines are counted only on failure, from the line feeds before p_, so p_ must stand on the
    // faulty character when this is called.
    [[noreturn]] void fail(const char* what) const {
        int line = 1;
        for (const char* q = begin_; q < p_ && q < end_; ++q) {
            line += *q == '\n' ? 1 : 0;
        }
        throw JsonSyntaxError(line, what);
    }

    void skip() { p_ = skipSpace(p_, end_); }
    bool have(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c, const char* what) {
        if (!have(c)) {
            fail(what);
        }
    }

    void value(int depth) {
        skip();
        if (p_ == end_) {
            fail("expected value");
        }
        switch (*p_) {
            case '{':
            case '[':
                // depth is the number of containers already open, tested before recursing so that
                // the text cannot drive the stack deeper than maxDepth. With maxDepth 1, [1]
                // passes and [[1]] is refused; with 0 only scalars pass.
                if (depth >= maxDepth_) {
                    fail("nested too deeply");
                }
                if (*p_ == '{') {
                    object(depth + 1);
                } else {
                    array(depth + 1);
                }
                return;
            case '"': string(); return;
            case 't': word("true", "expected 'true'"); return;
            case 'f': word("false", "expected 'false'"); return;
            case 'n': word("null", "expected 'null'"); return;
            default: number(); return;
        }
    }

    // What follows the word is left to the caller: in "nullx" the x fails as garbage or as a
    // missing comma or bracket.
    void word(const char* text, const char* what) {
        for (const char* w = text; *w != '\0'; ++w) {
            expect(*w, what);
        }
    }

    void digits() {
        while (p_ < end_ && isDigit(*p_)) {
            ++p_;
        }
    }

    void number() {
        const bool minus = have('-');
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is refused
        // by whoever expects the next token.
        if (!have('0')) {
            if (p_ == end_ || *p_ < '1' || *p_ > '9') {
                fail(minus ? "expected digits after -" : "expected value");
            }
            digits();
        }
        if (have('.')) {
            if (p_ == end_ || !isDigit(*p_)) {
                fail("need at least one digit after '.'");
            }
            digits();
        }
        if (have('e') || have('E')) {
            // At most one sign is taken; a second one fails the digit test below.
            if (!have('+')) {
                have('-');
            }
            if (p_ == end_ || !isDigit(*p_)) {
                fail("need at least one digit in exponent");
            }
            digits();
        }
    }

    unsigned hex4() {
        // The length is tested first, so the loop and hexQuad read only inside the text.
        if (end_ - p_ < 4) {
            fail("invalid escape sequence");
        }
        for (int i = 0; i < 4; ++i) {
            if (hexValue(p_[i]) < 0) {
                p_ += i;
                fail("invalid escape sequence");
            }
        }
        const unsigned value = hexQuad(p_);
        p_ += 4;
        return value;
    }

    void escape() {
        if (p_ == end_) {
            fail("invalid escape sequence");
        }
        const char c = *p_++;
        switch (c) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                return;
            case 'u': {
                const unsigned codepoint = hex4();
                // Surrogates must come as a high one followed at once by an escaped low one.
                // decodeString relies on this when it reads the second half without looking.
                if ((codepoint & 0xfc00) == 0xdc00) {
                    fail("invalid codepoint, stray low surrogate");
                }
                if ((codepoint & 0xfc00) == 0xd800) {
                    expect('\\', "invalid codepoint, stray high surrogate");
                    expect('u', "expected codepoint reference after high surrogate");
                    if ((hex4() & 0xfc00) != 0xdc00) {
                        fail("expected low surrogate after high surrogate");
                    }
                }
                return;
            }
            default:
                // Steps back onto the refused character, so that a raw line feed after the
                // backslash is not counted into the reported line.
                --p_;
                fail("invalid escape sequence");
        }
    }

    void string() {
        expect('"', "expected key string");
        while (true) {
            if (p_ == end_) {
                fail("unterminated string");
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                ++p_;
                escape();
                continue;
            }
            if (c < 0x20) {
                fail("invalid code sequence");  // on the line a raw line feed would end
            }
            ++p_;
            if (c <= 0x7f) {
                continue;
            }
            const int trailing = trailingBytes(c);
            if (trailing < 0) {
                fail("invalid code sequence");
            }
            for (int i = 0; i < trailing; ++i) {
                // Each following byte must have 10 as its top two bits; a sequence cut off by the
                // end of the text fails here too.
                if (p_ == end_ || (static_cast<unsigned char>(*p_) & 0xc0) != 0x80) {
                    fail("invalid code sequence");
                }
                ++p_;
            }
        }
    }

    void array(int depth) {
        ++p_;
        skip();
        if (have(']')) {
            return;
        }
        // After a comma another element is required, so [1,] fails: value() meets the bracket and
        // number() reports "expected value".
        do {
            value(depth);
            skip();
        } while (have(','));
        expect(']', "expected ']' or ','");
    }

    void object(int depth) {
        ++p_;
        skip();
        if (have('}')) {
            return;
        }
        do {
            skip();
            // Tested again after each comma, which also refuses a trailing comma before the
            // closing brace.
            if (p_ == end_ || *p_ != '"') {
                fail("expected key string");
            }
            string();
            skip();
            expect(':', "expected ':'");
            value(depth);
            skip();
        } while (have(','));
        expect('}', "expected '}' or ','");
    }

    const char* begin_;
    // Next unread character; the parsing methods leave it just past what they accepted.
    const char* p_;
    const char* end_;
    int maxDepth_;
};

}  // namespace

JsonView JsonView::check(std::string_view text, int maxDepth) {
    Checker checker(text, maxDepth);
    const char* root = checker.root();
    // The end is that of the whole text, not of the root value, and children inherit it.
    return JsonView(root, text.data() + text.size());
}

// Walks and scans every child on each call, so a loop should keep the result rather than ask
// again.
std::size_t JsonView::size() const {
    std::size_t count = 0;
    for (Cursor c = firstChild(); c.value != nullptr; c = nextChild(c)) {
        ++count;
    }
    return count;
}

bool JsonView::isNumber() const {
    // The first character decides, since in checked text no other kind of value starts with a
    // minus or a digit.
    return *at_ == '-' || isDigit(*at_);
}

std::string JsonView::data() const {
    if (*at_ == '"') {
        return decodeString(at_);
    }
    if (*at_ == '{' || *at_ == '[') {
        return {};
    }
    return std::string(at_, skipValue(at_, end_));
}

std::optional<JsonView> JsonView::find(std::string_view name) const {
    for (Cursor c = firstChild(); c.value != nullptr; c = nextChild(c)) {
        if (c.name == name) {
            return JsonView(c.value, end_);
        }
    }
    return std::nullopt;
}

JsonView::Cursor JsonView::firstChild() const {
    if (*at_ != '{' && *at_ != '[') {
        return {};
    }
    const char* p = skipSpace(at_ + 1, end_);
    // Read without a bound: a checked container has at least its closing bracket here.
    if (*p == '}' || *p == ']') {
        return {};
    }
    return childAt(p);
}

JsonView::Cursor JsonView::nextChild(const Cursor& previous) const {
    const char* p = skipSpace(previous.after, end_);
    // Anything but a comma is the container's closing bracket, so the default cursor with its null
    // value ends the walk.
    if (*p != ',') {
        return {};
    }
    return childAt(skipSpace(p + 1, end_));
}

JsonView::Cursor JsonView::childAt(const char* p) const {
    Cursor cursor;
    // In an object p stands on the key's opening quote, in an array on the value itself. For {"a":
    // 1} the name becomes a, the colon is stepped over, and value points at the 1.
    if (*at_ == '{') {
        cursor.name = decodeString(p);
        p = skipSpace(skipString(p), end_);
        p = skipSpace(p + 1, end_);  // past ':'
    }
    cursor.value = p;
    // The child is scanned to its end here, even if the caller skips it, so descending into nested
    // containers reads the inner text again at each level.
    cursor.after = skipValue(p, end_);
    return cursor;
}

}  // namespace trlab
