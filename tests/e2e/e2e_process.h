// Starting the real programs for end-to-end tests: a private folder per test (runtime,
// device and temporary folders beneath it), child processes with their output in files,
// and a loopback TCP client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_client.h"
#include "tree/value_record.h"

extern char** environ;

namespace trlab::e2e {

using Clock = std::chrono::steady_clock;

// Polls `done` every few milliseconds until it holds; false after `limit` (hang detection).
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fresh folder for one test, removed with everything in it at the end.
class TestFolder {
  public:
    TestFolder() {
        char pattern[] = "/tmp/verodove-e2e-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path = pattern;
        }
        for (const char* sub : {"run", "usb", "tmp", "home"}) {
            ::mkdir((path / sub).c_str(), 0700);
        }
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How a child is started beyond its program and arguments.
struct ProcessOptions {
    // "NAME=value" entries added to the environment after the folders.
    std::vector<std::string> environment;
    // Leads a process group of its own, as a terminal's foreground job does, so that a signal
    // can reach it and its children together (signalGroup).
    bool ownProcessGroup = false;
    // When set, the child's open-file limit, soft and hard alike (as `ulimit -n` in the shell
    // that starts it).
    std::optional<rlim_t> openFileLimit;
};

// One child process; killed (with its group, when it leads one) and reaped when the object
// ends, and killed when the program ends without ending the object (started from the main
// thread).
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const TestFolder& folder, const std::string& name, ProcessOptions options = {})
        : out_(folder.path / (name + ".out")),
          err_(folder.path / (name + ".err")),
          ownGroup_(options.ownProcessGroup) {
        std::vector<std::string> env;
        // An entry of the options replaces an inherited one of the same name.
        const auto givenInOptions = [&options](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            return std::any_of(options.environment.begin(), options.environment.end(),
                               [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
        };
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // The user's own folders stay out of it: a process's settings and calibration
            // files go to its test's home.
            if (entry.rfind("VERODOVE_", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
                entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
                entry.rfind("XDG_DATA_HOME=", 0) != 0 && !givenInOptions(entry)) {
                env.push_back(entry);
            }
        }
        if (!givenInOptions("HOME=")) {
            env.push_back("HOME=" + (folder.path / "home").string());
        }
        env.push_back("VERODOVE_RUNTIME_DIR=" + (folder.path / "run").string());
        env.push_back("VERODOVE_USB_DIR=" + (folder.path / "usb").string());
        env.push_back("TMPDIR=" + (folder.path / "tmp").string());
        env.insert(env.end(), options.environment.begin(), options.environment.end());
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::optional<rlim_t> openFileLimit = options.openFileLimit;
        // A test program that ends without its destructors (a sanitizer's abort, ctest's kill at
        // its time limit) takes its processes with it, so that they load no later test. The
        // system sends the signal when the thread that forked ends: only a process started
        // from the main thread, which lasts as long as the program, asks for it.
        const pid_t parent = ::getpid();
        const bool fromMainThread = static_cast<pid_t>(::syscall(SYS_gettid)) == parent;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (fromMainThread &&
                (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
                ::_exit(127);
            }
            if (ownGroup_) {
                ::setpgid(0, 0);
            }
            if (openFileLimit) {
                const rlimit limit{*openFileLimit, *openFileLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (ownGroup_ && pid_ > 0) {
            ::setpgid(pid_, pid_);  // either side may run first; both set the same group
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (!exitCode_ && pid_ > 0) {
            if (ownGroup_) {
                ::kill(-pid_, SIGKILL);
            }
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    void signal(int number) const { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }
    // To every process of the child's group, as a terminal sends Ctrl-C to its foreground job.
    void signalGroup(int number) const {
        if (ownGroup_) {
            ::kill(-pid_, number);
        }
    }

    // The exit code once the process has ended (-signal when a signal ended it); nothing
    // when it still runs after `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        waitFor(
            [this]() {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                }
                return exitCode_.has_value();
            },
            limit);
        return exitCode_;
    }

    bool running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }

    std::string standardOutput() const { return readFile(out_); }
    std::string standardError() const { return readFile(err_); }
    // Both outputs, for failure messages and log checks.
    std::string log() const { return standardOutput() + standardError(); }

  private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    bool ownGroup_ = false;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// A port that is free now, below 32768: the server's port option is a signed 16-bit number,
// so the system's ephemeral range (from 32768) cannot be named directly.
inline std::uint16_t freePort() {
    static unsigned seed = static_cast<unsigned>(::getpid()) * 7919u;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        const auto port = static_cast<std::uint16_t>(20000 + (seed >> 8) % 12000);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        if (free) {
            return port;
        }
    }
    return 0;
}

using loopback::connectLoopback;

// Connects as soon as the server listens.
inline int connectWhenListening(std::uint16_t port, Process& server, int receiveBuffer = 0) {
    int s = -1;
    waitFor([&]() {
        s = connectLoopback(port, receiveBuffer);
        return s >= 0 || !server.running();
    });
    return s;
}

using loopback::readUntil;

// Reads and counts everything until the peer closes; false when it is still open after
// `limit`.
inline bool readToClose(int socket, std::size_t& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = Clock::now() + limit;
    char buffer[65536];
    bytes = 0;
    while (Clock::now() < until) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return true;
        }
        bytes += static_cast<std::size_t>(n);
    }
    return false;
}

inline void sendText(int socket, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(socket, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

// Reads exactly `count` more bytes into `received`; false on time-out or close.
inline bool readBytes(int socket, std::size_t count, std::string& received,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::size_t target = received.size() + count;
    const auto until = Clock::now() + limit;
    char buffer[65536];
    while (received.size() < target) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t n =
            ::recv(socket, buffer, std::min(sizeof buffer, target - received.size()), 0);
        if (n <= 0) {
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// How often `part` occurs in `text` (overlaps counted).
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The text of every log file `program` (veRodove, veRodoveSim) run in `folder` wrote (TMPDIR
// is its tmp): the files `program`_... in `program`Log, oldest first.
inline std::string programLogText(const TestFolder& folder, const std::string& program) {
    const std::filesystem::path logs =
        folder.path / "tmp" / "Tessaro Labs" / "Corvane" / (program + "Log");
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(logs, ignored)) {
        if (entry.path().filename().string().rfind(program + "_", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) {
        text += readFile(file);
    }
    return text;
}

// The text of every log file a server run in `folder` wrote, oldest first.
inline std::string serverLogText(const TestFolder& folder) {
    return programLogText(folder, "veRodove");
}

// The events of one kind that the server's log sums (foundations/log_summary.h) the log tells
// of: its lines that end with one of `texts` (the end of an event's own text), and the counts
// of its summed lines ("`what` N times ...").
inline long long eventsLogged(const std::string& log, const std::string& what,
                              const std::vector<std::string>& texts) {
    long long events = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t sum = line.find("] " + what + " ");
        if (sum != std::string::npos) {
            events += std::atoll(line.c_str() + sum + what.size() + 3);
            continue;
        }
        for (const std::string& text : texts) {
            if (line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0) {
                ++events;
                break;
            }
        }
    }
    return events;
}

// A connection to the Unix socket at `socketPath`; -1 while nothing listens there (the file
// appears when the socket is bound, a moment before it listens).
inline int connectUnix(const std::filesystem::path& socketPath) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// True once something listens on the Unix socket at `socketPath`.
inline bool listening(const std::filesystem::path& socketPath) {
    const int s = connectUnix(socketPath);
    if (s < 0) {
        return false;
    }
    ::close(s);
    return true;
}

// One command on the simulator's control socket; returns its answer.
inline std::string simControl(const std::filesystem::path& socketPath, const std::string& command) {
    const int s = connectUnix(socketPath);
    if (s < 0) {
        return "no control socket";
    }
    sendText(s, command + "\n");
    std::string answer;
    readUntil(s, "\n", answer, std::chrono::seconds(10));
    ::close(s);
    return answer;
}

// The binary protocol, as a client writes and reads it: little-endian fields, requests with
// a 12-byte header, a path argument as its length and its bytes.
template <class T>
T le(const std::string& s, std::size_t at) {
    T v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

template <class T>
std::string bytes(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

inline std::string binaryRequest(std::uint16_t type, std::uint16_t reference,
                                 const std::string& body) {
    return bytes<std::uint16_t>(type) + std::string(2, '\0') +
           bytes<std::uint32_t>(static_cast<std::uint32_t>(12 + body.size())) +
           bytes<std::uint16_t>(reference) + std::string(2, '\0') + body;
}

inline std::string pathArgument(const std::string& path) {
    return bytes<std::uint16_t>(static_cast<std::uint16_t>(path.size())) + path;
}

// Reads one binary message whole.
inline bool readMessage(int socket, std::string& message) {
    message.clear();
    if (!readBytes(socket, 12, message)) {
        return false;
    }
    return readBytes(socket, le<std::uint32_t>(message, 4) - 12, message);
}

// Reads binary messages until the value answered to the request `reference` comes; the value
// (an integer one as a double), or nothing when the stream ends or stalls first.
inline std::optional<double> readAnsweredValue(int socket, std::uint16_t reference) {
    std::string message;
    while (readMessage(socket, message)) {
        if (le<std::uint16_t>(message, 0) == 15 && le<std::uint16_t>(message, 8) == reference) {
            const std::size_t at = 20 + le<std::uint16_t>(message, 18);
            return le<std::uint16_t>(message, 12) == QX_VALUE_TYPE_INTEGER
                       ? static_cast<double>(le<std::int64_t>(message, at))
                       : le<double>(message, at);
        }
    }
    return std::nullopt;
}

}  // namespace trlab::e2e
