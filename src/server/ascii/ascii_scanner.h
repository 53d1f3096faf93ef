// Scanner of the ASCII command language: longest match over a fixed rule table, the earlier
// rule winning between matches of the same length.
//
// Ownership: stateless; reads the caller's bytes, fills the caller's token.
// Thread-safety: free functions without shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "server/ascii/ascii_token.h"

namespace trlab {

enum class AsciiScanResult {
    Token,     // a token was recognised; `length` bytes form it
    Skipped,   // `length` bytes (one unknown character) are dropped without a token
    NeedMore,  // the match could grow with more input; nothing consumed
};

struct AsciiScanMatch {
    AsciiScanResult result = AsciiScanResult::NeedMore;
    std::size_t length = 0;
};

// Recognises the token at the start of `input` (which must not be empty). When `atEnd` is
// false, more bytes may follow the input, so a match that reaches the end of the input is not
// taken yet (NeedMore); a run of line-end characters is taken at once, since splitting it only
// adds empty lines.
AsciiScanMatch AsciiScanToken(std::string_view input, bool atEnd, AsciiToken& token);

}  // namespace trlab
