/*
 * Reads request fields out of a parsed JSON tree and builds answer text by joining strings.
 * Incoming text passes first through escapeNewlinesInStrings and exceedsNestingDepth, which work
 * on raw characters; parseDiscoveryRequest then works on the checked tree. On the way out, the
 * member helpers build single "key: value" pieces, and the answer writer nests the server writer,
 * which nests the device writer. Strings from the records reach the output through quoteText, so
 * escaping happens in one place. No writer ends its piece with a comma; the caller places the
 * separators.
 */
#include "discovery/discovery_messages.h"

#include <charconv>

namespace trlab {

namespace {

// Length of the UTF-8 sequence that starts at `i`, or 0 when the bytes there are not one
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    // Where char is signed, a byte such as 0xC3 would be negative and miss the range tests below,
    // hence the cast.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would pass
    // U+10FFFF. ASCII also ends in the 0 branch, so callers ask only about bytes from 0x80 up.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its
    // continuation bytes.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3Fu);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, ED A0 80 to the
    // surrogate 0xD800, and F4 90 80 80 to 0x110000. Two-byte overlong forms are already excluded
    // by the lead range.
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
        return 0;
    }
    return length;
}

std::string joinQuoted(const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += quoteText(list[i]);
    }
    return text;
}

// An absent member and a present but empty one both give empty text, so callers cannot tell them
// apart.
std::string textOf(const JsonView& tree, std::string_view name) {
    const auto member = tree.find(name);
    return member ? member->data() : std::string();
}

// Only an absent member defaults to 0; a present member with empty text fails the parse and
// throws.
std::uint32_t readVersion(const JsonView& tree, const char* name) {
    const auto member = tree.find(name);
    if (!member) {
        return 0;
    }
    std::uint32_t value = 0;
    if (const std::string text = member->data(); !parseUnsigned32(text, value)) {
        throw DiscoveryVersionError(text);
    }
    return value;
}

}  // namespace

std::string escapeNewlinesInStrings(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('"', pos);
        // With no opening quote the second search must be skipped, because npos + 1 wraps to 0 and
        // would find a quote already handled.
        const std::size_t close = open == std::string_view::npos ? open : text.find('"', open + 1);
        if (close == std::string_view::npos) {
            result.append(text.substr(pos));
            break;
        }
        result.append(text.substr(pos, open - pos));
        for (std::size_t i = open; i <= close; ++i) {
            if (text[i] == '\n') {
                result += "\\n";
            } else {
                result += text[i];
            }
        }
        pos = close + 1;
    }
    return result;
}

// Counts brackets in a loop without recursion, so hostile nesting costs no stack here. With
// maxDepth 1, "[[" returns true at the second bracket, while "[][]" passes.
bool exceedsNestingDepth(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Surplus closing brackets do not take depth below zero; otherwise "]]" in front would
            // allow two extra levels later. Whether brackets match is left to the JSON check.
            --depth;
        }
    }
    return false;
}

std::vector<std::string> readStringList(const JsonView& tree, std::string_view name) {
    std::vector<std::string> list;
    const auto member = tree.find(name);
    if (!member) {
        return list;
    }
    // An array's elements have empty names; a member with a name makes it no list.
    bool named = false;
    member->forEach([&](const std::string& key, const JsonView& element) {
        named = named || !key.empty();
        if (!named) {
            list.push_back(element.data());
        }
    });
    // Elements collected before a named member turned up are thrown away too, so an object never
    // yields a partial list.
    return named ? std::vector<std::string>() : list;
}

// Does not judge the values beyond the number format; the caller compares the name and version. If
// both version members are malformed, the exception carries "version", which is read first.
DiscoveryRequest parseDiscoveryRequest(const JsonView& tree) {
    DiscoveryRequest request;
    request.request = textOf(tree, "request");
    request.version = readVersion(tree, "version");
    request.id = textOf(tree, "id");
    request.minDiscoveryVersion = readVersion(tree, "minDiscoveryVersion");
    request.devices = readStringList(tree, "devices");
    request.servers = readStringList(tree, "servers");
    return request;
}

bool parseUnsigned32(std::string_view text, std::uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // With only digits left, the remaining failure is overflow: "4294967295" is accepted,
    // "4294967296" is not. Leading zeros pass, so "007" gives 7. On failure `value` keeps what the
    // caller had in it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string quoteText(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) {
                quoted += "\\ufffd";
                ++i;
            } else {
                quoted.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\f':
                quoted += "\\f";
                break;
            default:
                if (c < 0x20) {
                    quoted += "\\u00";
                    quoted += hex[c >> 4];
                    quoted += hex[c & 0x0F];
                } else {
                    quoted += static_cast<char>(c);
                }
        }
        ++i;
    }
    quoted += '"';
    return quoted;
}

std::string stringMember(std::string_view key, std::string_view value) {
    return quoteText(key) + ": " + quoteText(value);
}

// An empty list comes out as "[  ]" with two blanks, which is still valid JSON.
std::string listMember(std::string_view key, const std::vector<std::string>& list) {
    return quoteText(key) + ": [ " + joinQuoted(list) + " ]";
}

std::string numberMember(std::string_view key, std::int64_t value) {
    return quoteText(key) + ": " + std::to_string(value);
}

// The version is written as a quoted string, "3", unlike port and apiVersion, which go out as bare
// numbers.
std::string writeDiscoveryHeader(const DiscoveryAnswer& answer) {
    return stringMember("request", answer.request) + ",\n" +
           stringMember("version", std::to_string(answer.version)) + ",\n" +
           stringMember("id", answer.id);
}

// A negative indent counts as 0. The first line is padded here as well, so callers add no blanks;
// with indent 2, braces stand at column two and members at three.
std::string writeDiscoveryDevice(const DiscoveryDevice& device, int indent) {
    const std::string pad(static_cast<std::size_t>(indent > 0 ? indent : 0), ' ');
    const std::string line = pad + " ";
    std::string text = pad + "{\n";
    text += line + stringMember("serial", device.serial) + ",\n";
    text += line + stringMember("type", device.type) + ",\n";
    text += line + stringMember("address", device.address) + ",\n";
    text += line + listMember("interfaces", device.interfaces) + ",\n";
    text += line + stringMember("connected", device.connected) + ",\n";
    // Written as the number 1 or 0, not as a JSON true or false; clients see that form.
    text += line + numberMember("available", device.available ? 1 : 0) + ",\n";
    text += line + stringMember("owner", device.owner) + ",\n";
    text += line + stringMember("status", device.status) + ",\n";
    text += line + stringMember("options", device.options) + "\n";
    text += pad + "}";
    return text;
}

std::string writeDiscoveryServer(const DiscoveryServer& server) {
    std::string text = "{\n";
    text += " " + stringMember("type", server.type) + ",\n";
    text += " " + listMember("addresses", server.addresses) + ",\n";
    text += " " + numberMember("port", server.port) + ",\n";
    // The comma belongs to the optional member, so leaving it out for 0 still keeps the text
    // valid.
    if (server.apiVersion > 0) {
        text += " " + numberMember("apiVersion", server.apiVersion) + ",\n";
    }
    text += " " + quoteText("devices") + ": [\n";
    for (std::size_t i = 0; i < server.devices.size(); ++i) {
        // The separator goes before each element but the first, since JSON allows no trailing
        // comma.
        if (i > 0) {
            text += ",\n";
        }
        text += writeDiscoveryDevice(server.devices[i], 2);
    }
    text += "\n ]\n\n}";
    return text;
}

std::string writeDiscoveryAnswer(const DiscoveryAnswer& answer) {
    std::string text = "{\n" + writeDiscoveryHeader(answer) + ",\n";
    // The top-level list is written even when empty, and then holds just line breaks.
    text += quoteText("devices") + ": [\n";
    for (std::size_t i = 0; i < answer.devices.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += writeDiscoveryDevice(answer.devices[i], 0);
    }
    text += "\n ],\n";
    text += quoteText("servers") + ": [ ";
    for (std::size_t i = 0; i < answer.servers.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += writeDiscoveryServer(answer.servers[i]);
    }
    text += "\n ]\n}";
    return text;
}

}  // namespace trlab
