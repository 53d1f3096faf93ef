// How often this process's threads of one name have blocked and woken again: the sum of their
// voluntary context switches, read from /proc. Tests of idle threads compare two readings.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace trlab::testing_wakeups {

inline std::string readProcText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sum of voluntary_ctxt_switches over the threads whose name (comm) is `name`.
inline long threadWakeups(const std::string& name) {
    long sum = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm = readProcText(task + "/comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (comm != name) {
            continue;
        }
        const std::string status = readProcText(task + "/status");
        const auto at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) {
            sum += std::atol(status.c_str() + at + 25);
        }
    }
    ::closedir(tasks);
    return sum;
}

}  // namespace trlab::testing_wakeups
