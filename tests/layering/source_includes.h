#pragma once
// Reads what the layering rules judge from the source tree: the `#include "..."` lines of
// src/**/*.h and src/**/*.cpp, and the subsystems' order from src/CMakeLists.txt.
//
// Ownership: returns plain values. Thread-safety: safe from any thread; only reads files.

#include <filesystem>
#include <string>
#include <vector>

#include "layering/layering_rules.h"

namespace trlab::testing {

// Every quoted include of the headers and sources under `srcRoot`, in path order, resolved as
// the compiler does: beside the including file first, then from `srcRoot`, the include root
// every library exports. Includes that resolve to no file under `srcRoot` (system headers,
// files generated in the build tree) are left out.
std::vector<IncludeLine> readSourceIncludes(const std::filesystem::path& srcRoot);

// The folders of the first `foreach(dir ...)` list in the CMake file at `cmakeLists`, the
// loop that adds the subsystems lowest first; empty when the file or the list is missing.
std::vector<std::string> readSubsystemOrder(const std::filesystem::path& cmakeLists);

}  // namespace trlab::testing
