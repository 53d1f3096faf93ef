#pragma once
// Scheduling priority and debugger name of the calling thread (Linux: the thread's nice
// value and pthread_setname_np).
//
// Ownership: none. Thread-safety: each call acts on the calling thread only.

#include <string>

namespace trlab::platform {

enum class ThreadPriority { lowest, normal, timeCritical };

// Sets the calling thread's priority. Returns 0 on success, otherwise the system's error
// number (raising the priority usually needs privileges the process does not have).
int setCurrentThreadPriority(ThreadPriority priority);

// The calling thread's nice value (0 is normal; higher runs lower; 0 when it cannot be read).
int currentThreadNiceValue();

// Names the calling thread for debuggers and tools; cut to 15 characters.
void setCurrentThreadName(const std::string& name);

// The name the calling thread carries now.
std::string currentThreadName();

}  // namespace trlab::platform
