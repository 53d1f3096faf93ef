/*
 * Fills a map of "$name$" tokens and rewrites path templates with it in one pass, copying the text
 * between tokens unchanged; inserted text is not searched again.
 */
#include "modules/path_placeholders.h"

namespace trlab {

void setPathPlaceholder(PathPlaceholders& map, const std::string& name, const std::string& text) {
    // Names come without dollars, and setting one again replaces its text.
    map["$" + name + "$"] = text;
}

void setPathPlaceholder(PathPlaceholders& map, const std::string& name, std::int32_t number) {
    setPathPlaceholder(map, name, std::to_string(number));
}

void setPathPlaceholder(PathPlaceholders& map, const std::string& name, std::uint64_t number) {
    setPathPlaceholder(map, name, std::to_string(number));
}

std::string substitutePathPlaceholders(const PathPlaceholders& map,
                                       const std::string& pathTemplate) {
    std::string result;
    std::size_t copied = 0;
    std::size_t at = pathTemplate.find('$');
    while (at != std::string::npos) {
        // The shortest token: a closing dollar at least one character after the opening one.
        const std::size_t close = at + 2 <= pathTemplate.size() ? pathTemplate.find('$', at + 2)
                                                                : std::string::npos;
        if (close == std::string::npos) {
            break;
        }
        // An unknown token still uses up its closing dollar: with only "b" set, "$a$b$" keeps
        // "$a$" and then meets a lone dollar, so the template comes back unchanged.
        const std::string token = pathTemplate.substr(at, close - at + 1);
        const auto it = map.find(token);
        result.append(pathTemplate, copied, at - copied);
        result += it != map.end() ? it->second : token;
        copied = close + 1;
        at = pathTemplate.find('$', copied);
    }
    result.append(pathTemplate, copied, std::string::npos);
    return result;
}

}  // namespace trlab
