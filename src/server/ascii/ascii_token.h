// Tokens of the ASCII command language.
//
// Ownership: plain values; a token owns its text.
// Thread-safety: n/a.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

// Terminal symbols of the grammar. Single-character tokens stand for themselves.
enum class AsciiTokenKind : std::uint8_t {
    Cd,         // "cd" or "sel"
    Pwd,        // "pwd"
    Ls,         // "ls"
    Tr,         // "tr"
    Subs,       // "subs"
    Unsubs,     // "unsubs"
    Proto,      // "proto"
    Update,     // "update"
    Help,       // "help"
    Exit,       // "exit"
    Dot,        // "."
    UnitG,      // "G"
    UnitM,      // "M"
    UnitK,      // "k"
    UnitMilli,  // "m"
    UnitNano,   // "n"
    UnitMicro,  // "u"
    Integer,    // decimal, "0x" hexadecimal or "0b" binary digits
    Real,       // digits with a point and/or an exponent
    Name,       // [*A-Za-z][*0-9A-Za-z]*
    LParen,     // "("
    RParen,     // ")"
    Plus,       // "+"
    Minus,      // "-"
    Slash,      // "/"
    Query,      // "?"
    Blank,      // spaces and tabs
    LineEnd,    // newline, carriage return, semicolon
    String,     // text between double quotes
    Comment,    // "#" up to a newline or carriage return; no rule accepts it
    TooLong,    // stands for a line that exceeded the input limit; no rule accepts it
    Count       // number of terminal kinds (not a token)
};

inline constexpr int kAsciiTerminalCount = static_cast<int>(AsciiTokenKind::Count);

// Longest text a NAME, STRING or composed path may hold.
inline constexpr std::size_t kAsciiMaxText = 1023;

struct AsciiToken {
    AsciiTokenKind kind = AsciiTokenKind::LineEnd;
    std::int64_t integer = 0;  // Integer
    double real = 0.0;         // Real
    std::string text;          // Name and String, cut to kAsciiMaxText
};

}  // namespace trlab
