/*
 * Makes device text printable on one log line, byte by byte; bytes from 0x80 up pass unchanged.
 */
#include "device/log_text.h"

namespace trlab {

std::string escapeForLog(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        // Doubled so that a literal \x0A in the text differs from an escaped newline.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace trlab
