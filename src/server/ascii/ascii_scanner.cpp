/*
 * Finds the next token by trying every rule at the start of the input and taking the longest
 * match, with the earlier rule winning a tie. The matchers report a length and whether more input
 * could change their result; if so, the scan asks for more instead of deciding too early. The
 * winning text is then turned into a token kind with its number or text. No state is kept between
 * calls, so after NeedMore the caller passes the same bytes again with new ones behind them.
 */
#include "server/ascii/ascii_scanner.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace trlab {

namespace {

// The result of one rule at the scan position: the length of its longest match (0 for none)
// and whether it consumed the whole input while still able to go on.
struct RuleMatch {
    std::size_t length = 0;
    // A rule can be open without a match: "0" has length 0 for the hex rule but may still become
    // "0x1".
    bool open = false;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isNameStart(char c) {
    return c == '*' || isAlpha(c);
}
// Digits may follow but not lead, so "12ab" gives the integer 12 and then the name "ab".
bool isNameChar(char c) {
    return c == '*' || isAlpha(c) || isDigit(c);
}
bool isLineEnd(char c) {
    return c == '\n' || c == '\r' || c == ';';
}

RuleMatch matchLiteral(std::string_view in, std::string_view literal) {
    const std::size_t n = std::min(in.size(), literal.size());
    if (in.substr(0, n) != literal.substr(0, n)) {
        return {};
    }
    if (n == literal.size()) {
        // Not open, since a literal cannot grow. That "cd" may still become "cdx" is reported by
        // the name rule, which matches the same bytes.
        return {literal.size(), false};
    }
    return {0, true};  // the input is a proper prefix of the literal
}

RuleMatch matchSingle(std::string_view in, std::string_view chars) {
    // Reads the first character unchecked, as several matchers do, so the input must not be empty.
    return {chars.find(in[0]) != std::string_view::npos ? 1u : 0u, false};
}

// "#" then anything but newline, ended by a newline or a carriage return; after a carriage
// return the match may go on to a later one.
RuleMatch matchComment(std::string_view in) {
    if (in[0] != '#') {
        return {};
    }
    RuleMatch m;
    for (std::size_t i = 1; i < in.size(); ++i) {
        if (in[i] == '\n') {
            // The newline is part of the match, so no LineEnd token comes from it.
            return {i + 1, false};
        }
        if (in[i] == '\r') {
            // Remembers a possible end but reads on, as a newline further along would make the
            // match longer.
            m.length = i + 1;
        }
    }
    m.open = true;
    return m;
}

// The returned length counts from the start of the input, not from start, so it includes a prefix
// the caller has already checked. A run that reaches the end of the input is open, because the
// next byte may belong to it.
template <class Pred>
RuleMatch matchRun(std::string_view in, std::size_t start, Pred pred) {
    std::size_t i = start;
    while (i < in.size() && pred(in[i])) {
        ++i;
    }
    if (i == start) {
        return {};
    }
    return {i, i == in.size()};
}

RuleMatch matchPrefixedRun(std::string_view in, std::string_view prefix, bool (*pred)(char)) {
    RuleMatch head = matchLiteral(in, prefix);
    if (head.length == 0) {
        return head;  // no match, or still a prefix of the prefix
    }
    RuleMatch body = matchRun(in, prefix.size(), pred);
    if (body.length == 0) {
        // The prefix alone is no match. "0x" at the end of the input still waits for a digit,
        // whereas "0xg" fails here and is scanned as the integer 0 and the name "xg".
        return {0, in.size() == prefix.size()};
    }
    return body;
}

// [0-9]*\.[0-9]+([eE][+-]?[0-9]+)?  or  [0-9]+[eE][+-]?[0-9]+
RuleMatch matchReal(std::string_view in) {
    // A state machine that notes the last position where the text was a complete real. "1.5e+x"
    // reaches ExpSign and then fails, so the match falls back to "1.5".
    enum State { Start, IntDigits, Point, Fraction, Exp, ExpSign, ExpDigits, Dead };
    State s = Start;
    RuleMatch m;
    std::size_t i = 0;
    for (; i < in.size(); ++i) {
        const char c = in[i];
        switch (s) {
            case Start:
                s = isDigit(c) ? IntDigits : (c == '.' ? Point : Dead);
                break;
            case IntDigits:
                s = isDigit(c) ? IntDigits
                               : (c == '.'                 ? Point
                                  : (c == 'e' || c == 'E') ? Exp
                                                           : Dead);
                break;
            case Point:
            case Fraction:
                s = isDigit(c) ? Fraction : (s == Fraction && (c == 'e' || c == 'E')) ? Exp : Dead;
                break;
            case Exp:
                s = isDigit(c) ? ExpDigits : (c == '+' || c == '-') ? ExpSign : Dead;
                break;
            case ExpSign:
            case ExpDigits:
                s = isDigit(c) ? ExpDigits : Dead;
                break;
            case Dead:
                break;
        }
        if (s == Dead) {
            break;
        }
        // Only these two states end a valid real. "12" and "12." therefore have length 0 here, and
        // the decimal rule takes the digits.
        if (s == Fraction || s == ExpDigits) {
            m.length = i + 1;
        }
    }
    // Still alive at the end of the input means more bytes could extend it: "12" may become
    // "12.5", so even a plain integer waits for the character after it.
    m.open = (i == in.size() && s != Dead);
    return m;
}

// A double quote, anything but newline, a double quote; the last quote before a newline ends it.
RuleMatch matchString(std::string_view in) {
    if (in[0] != '"') {
        return {};
    }
    RuleMatch m;
    for (std::size_t i = 1; i < in.size(); ++i) {
        if (in[i] == '\n') {
            // Without a closing quote the length is still 0, and the opening quote is then skipped
            // as a single character.
            return m;
        }
        if (in[i] == '"') {
            // Each later quote moves the end, so "a" "b" on one line is one string whose text
            // contains the two inner quotes.
            m.length = i + 1;
        }
    }
    // Until a newline is seen another quote may follow, so a string is not handed out before its
    // line has ended.
    m.open = true;
    return m;
}

std::int64_t saturatingDigits(std::string_view digits, int base) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : digits) {
        // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f'
        // both give 15.
        const int d = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        // Tests before multiplying, so the product itself cannot overflow. For 9223372036854775808
        // the value before the last digit is 922337203685477580, above (kMax - 8) / 10 =
        // 922337203685477579, and the result is kMax.
        if (value > (kMax - d) / base) {
            return kMax;
        }
        value = value * base + d;
    }
    return value;
}

double toDouble(std::string_view text) {
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched here; strtod gives the overflow or underflow
        // value the text denotes.
        const std::string copy(text);
        // strtod needs a terminated string, which a view into the input is not. It gives infinity
        // for 1e400 and zero for 1e-400.
        value = std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

std::string cutText(std::string_view text) {
    // Limits the stored text only; the scan still consumes the full match, so the cut part does
    // not turn up as another token.
    return std::string(text.substr(0, std::min(text.size(), kAsciiMaxText)));
}

// The order decides ties. Keywords and the unit letters stand before kName, so "cd" and a lone "k"
// are not names while "cdx" and "km" are. kSkip has to stay behind the other rules, or it would
// win against every match of one character.
enum Rule {
    kComment,
    kCd,
    kSel,
    kPwd,
    kLs,
    kTr,
    kSubs,
    kUnsubs,
    kProto,
    kUpdate,
    kHelp,
    kExit,
    kUnitChar,
    kDecimal,
    kReal,
    kHex,
    kBinary,
    kName,
    kPunct,
    kBlank,
    kLineEnd,
    kString,
    kSkip,
    kRuleCount
};

RuleMatch matchRule(int rule, std::string_view in) {
    switch (rule) {
        case kComment:
            return matchComment(in);
        case kCd:
            return matchLiteral(in, "cd");
        case kSel:
            return matchLiteral(in, "sel");
        case kPwd:
            return matchLiteral(in, "pwd");
        case kLs:
            return matchLiteral(in, "ls");
        case kTr:
            return matchLiteral(in, "tr");
        case kSubs:
            return matchLiteral(in, "subs");
        case kUnsubs:
            return matchLiteral(in, "unsubs");
        case kProto:
            return matchLiteral(in, "proto");
        case kUpdate:
            return matchLiteral(in, "update");
        case kHelp:
            return matchLiteral(in, "help");
        case kExit:
            return matchLiteral(in, "exit");
        case kUnitChar:
            return matchSingle(in, ".GMkmnu");
        case kDecimal:
            return matchRun(in, 0, isDigit);
        case kReal:
            return matchReal(in);
        case kHex:
            return matchPrefixedRun(in, "0x", isHexDigit);
        case kBinary:
            return matchPrefixedRun(in, "0b", [](char c) { return c == '0' || c == '1'; });
        case kName:
            if (!isNameStart(in[0])) {
                return {};
            }
            return matchRun(in, 0, isNameChar);
        case kPunct:
            return matchSingle(in, "()+-/?");
        case kBlank:
            return matchRun(in, 0, [](char c) { return c == ' ' || c == '\t'; });
        case kLineEnd:
            return matchRun(in, 0, isLineEnd);
        case kString:
            return matchString(in);
        case kSkip:
            // Matches any character, so each scan that does not wait for more input moves on by at
            // least one byte.
            return {1, false};
        default:
            return {};
    }
}

AsciiTokenKind singleCharKind(char c) {
    switch (c) {
        case '.':
            return AsciiTokenKind::Dot;
        case 'G':
            return AsciiTokenKind::UnitG;
        case 'M':
            return AsciiTokenKind::UnitM;
        case 'k':
            return AsciiTokenKind::UnitK;
        case 'm':
            return AsciiTokenKind::UnitMilli;
        case 'n':
            return AsciiTokenKind::UnitNano;
        case 'u':
            return AsciiTokenKind::UnitMicro;
        case '(':
            return AsciiTokenKind::LParen;
        case ')':
            return AsciiTokenKind::RParen;
        case '+':
            return AsciiTokenKind::Plus;
        case '-':
            return AsciiTokenKind::Minus;
        case '/':
            return AsciiTokenKind::Slash;
        default:
            // Stands for '?', the one character left of those the two single-character rules
            // accept. A character added to their sets needs a case above, or it would become a
            // Query.
            return AsciiTokenKind::Query;
    }
}

}  // namespace

// Needs at least one byte of input. With atEnd set, no more bytes will come and the best match so
// far is final; otherwise NeedMore leaves token untouched.
AsciiScanMatch AsciiScanToken(std::string_view input, bool atEnd, AsciiToken& token) {
    int best = kSkip;
    std::size_t bestLength = 0;
    bool open = false;
    for (int rule = 0; rule < kRuleCount; ++rule) {
        const RuleMatch m = matchRule(rule, input);
        // One open rule is enough to wait, even if it is not the longest: after "12." the decimal
        // rule has its match, but the real rule may still win with "12.5".
        open = open || m.open;
        if (m.length > bestLength) {
            best = rule;
            bestLength = m.length;
        }
    }
    // A line end is handed out at once although its run could go on; otherwise a typed command
    // would wait for the first byte of the next one. A CR LF split over two receives thus gives
    // two LineEnd tokens.
    if (open && !atEnd && best != kLineEnd) {
        return {AsciiScanResult::NeedMore, 0};
    }

    const std::string_view text = input.substr(0, bestLength);
    // Clears what a reused token may still hold, as the cases below set only the fields their kind
    // needs.
    token = AsciiToken{};
    switch (best) {
        case kComment:
            token.kind = AsciiTokenKind::Comment;
            break;
        case kCd:
        case kSel:
            token.kind = AsciiTokenKind::Cd;
            break;
        case kPwd:
            token.kind = AsciiTokenKind::Pwd;
            break;
        case kLs:
            token.kind = AsciiTokenKind::Ls;
            break;
        case kTr:
            token.kind = AsciiTokenKind::Tr;
            break;
        case kSubs:
            token.kind = AsciiTokenKind::Subs;
            break;
        case kUnsubs:
            token.kind = AsciiTokenKind::Unsubs;
            break;
        case kProto:
            token.kind = AsciiTokenKind::Proto;
            break;
        case kUpdate:
            token.kind = AsciiTokenKind::Update;
            break;
        case kHelp:
            token.kind = AsciiTokenKind::Help;
            break;
        case kExit:
            token.kind = AsciiTokenKind::Exit;
            break;
        case kUnitChar:
        case kPunct:
            token.kind = singleCharKind(text[0]);
            break;
        case kDecimal:
            token.kind = AsciiTokenKind::Integer;
            token.integer = saturatingDigits(text, 10);
            break;
        case kReal:
            token.kind = AsciiTokenKind::Real;
            token.real = toDouble(text);
            break;
        case kHex:
            token.kind = AsciiTokenKind::Integer;
            // Drops the two prefix characters. At least one digit is left, because the prefix
            // alone does not match.
            token.integer = saturatingDigits(text.substr(2), 16);
            break;
        case kBinary:
            token.kind = AsciiTokenKind::Integer;
            token.integer = saturatingDigits(text.substr(2), 2);
            break;
        case kName:
            token.kind = AsciiTokenKind::Name;
            token.text = cutText(text);
            break;
        case kBlank:
            token.kind = AsciiTokenKind::Blank;
            break;
        case kLineEnd:
            token.kind = AsciiTokenKind::LineEnd;
            break;
        case kString:
            token.kind = AsciiTokenKind::String;
            // Takes off both quotes. A match is at least two characters long, so the subtraction
            // cannot wrap, and "" gives an empty text.
            token.text = cutText(text.substr(1, text.size() - 2));
            break;
        default:
            // No token is made, but the length tells the caller to step over the character.
            return {AsciiScanResult::Skipped, 1};
    }
    return {AsciiScanResult::Token, bestLength};
}

}  // namespace trlab
