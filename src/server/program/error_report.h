// The report of a failure that ends the run or that a worker hands in: the text at severity
// error between two lines of stars.
//
// Thread-safety: any thread.
#pragma once

#include <string>

namespace trlab {

void LogErrorReport(const std::string& text);

}  // namespace trlab
