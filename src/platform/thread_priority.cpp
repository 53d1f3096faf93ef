#include "platform/thread_priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace trlab::platform {

namespace {
// Nice values: lowest sits clearly below normal; time critical asks for the most the
// scheduler grants to ordinary time-sharing threads, without real-time scheduling that
// could starve the rest of the machine.
constexpr int kNiceLowest = 10;
constexpr int kNiceNormal = 0;
constexpr int kNiceTimeCritical = -20;
constexpr std::size_t kMaxThreadNameLength = 15;

int niceFor(ThreadPriority priority) {
    switch (priority) {
        case ThreadPriority::lowest:
            return kNiceLowest;
        case ThreadPriority::timeCritical:
            return kNiceTimeCritical;
        case ThreadPriority::normal:
        default:
            return kNiceNormal;
    }
}
}  // namespace

int setCurrentThreadPriority(ThreadPriority priority) {
    // On Linux the nice value is per thread when addressed by the thread id.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, niceFor(priority)) != 0) {
        return errno != 0 ? errno : EPERM;
    }
    return 0;
}

int currentThreadNiceValue() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    return errno != 0 ? 0 : nice;
}

void setCurrentThreadName(const std::string& name) {
    const std::string cut = name.substr(0, kMaxThreadNameLength);
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string currentThreadName() {
    char buffer[kMaxThreadNameLength + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) {
        return {};
    }
    return buffer;
}

}  // namespace trlab::platform
