/*
 * Turns files on disk into the plain lists that the layering rules judge. For the includes, each
 * line of a sorted list of files goes through quotedInclude, and a name found there goes through
 * underRoot, which keeps it only when it leads to a file of the tree. The subsystems' order is cut
 * out of the CMake text by a regular expression. Lines are read as bare text with no
 * preprocessing, so an include inside an #if counts whatever its condition.
 */
#include "layering/source_includes.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace trlab::testing {
namespace {

// The quoted name of an `#include "name"` line, or empty.
std::string quotedInclude(const std::string& line) {
    std::size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') {
        return {};
    }
    at = line.find_first_not_of(" \t", at + 1);
    const std::string keyword = "include";
    if (at == std::string::npos || line.compare(at, keyword.size(), keyword) != 0) {
        return {};
    }
    // A longer word such as include_next ends here, since the next character is no quote.
    at = line.find_first_not_of(" \t", at + keyword.size());
    if (at == std::string::npos || line[at] != '"') {
        return {};
    }
    const std::size_t end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
}

// `path` relative to `root` when it lies under it and names a file, else empty.
std::string underRoot(const std::filesystem::path& root, const std::filesystem::path& path) {
    // With an error code, a path that cannot be examined counts as no file and throws nothing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return {};
    }
    // Normalising folds "../device_core.h" seen from device/state/ into device/device_core.h;
    // `root` must come in normalised too, or the two would not line up.
    const std::filesystem::path relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        return {};
    }
    return relative.generic_string();
}

}  // namespace

std::vector<IncludeLine> readSourceIncludes(const std::filesystem::path& srcRoot) {
    const std::filesystem::path root = srcRoot.lexically_normal();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp")) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no fixed order; sorting gives the same list on each run.
    std::sort(files.begin(), files.end());

    std::vector<IncludeLine> includes;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string text;
        int number = 0;
        while (std::getline(in, text)) {
            ++number;
            const std::string name = quotedInclude(text);
            if (name.empty()) {
                continue;
            }
            std::string target = underRoot(root, file.parent_path() / name);
            if (target.empty()) {
                target = underRoot(root, root / name);
            }
            if (!target.empty()) {
                includes.push_back({underRoot(root, file), number, target});
            }
        }
    }
    return includes;
}

std::vector<std::string> readSubsystemOrder(const std::filesystem::path& cmakeLists) {
    std::ifstream in(cmakeLists);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    // [^)]* also matches line breaks, so the list may span lines.
    static const std::regex loop(R"(foreach\s*\(\s*dir\s+([^)]*)\))");
    std::smatch match;
    if (!std::regex_search(content, match, loop)) {
        return {};
    }
    std::istringstream words(match[1].str());
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

}  // namespace trlab::testing
