// The server where its resources run short: a low open-file limit (as Debian gives a user),
// a burst of clients far beyond its session cap, and memory that clients used while
// connected. Every client gets a greeting or a line that says why it is turned away, the
// server and its instrument scan keep running, and memory goes back once clients leave.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

const std::string kGreetingEnd = "\r\n";
const std::string kRefusal = "Connection refused: the server already serves ";

// The session cap the server logged at start; -1 before it did.
int loggedSessionCap(const std::string& log) {
    std::smatch match;
    static const std::regex line("at most ([0-9]+) client sessions at once");
    return std::regex_search(log, match, line) ? std::stoi(match[1]) : -1;
}

// Raises this test's own open-file limit to the hard one; false when even that is too low
// for `needed` descriptors.
bool allowDescriptors(rlim_t needed) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed;
}

// Starts a connection without waiting for it to be taken in (as a burst of clients does).
int connectWithoutWaiting(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(s);
        return -1;
    }
    return s;
}

// What each client got: the first line the server sent, read from all of them at once until
// every one has a line or `limit` has passed.
std::vector<std::string> firstLines(const std::vector<int>& clients,
                                    std::chrono::milliseconds limit) {
    std::vector<std::string> received(clients.size());
    std::vector<bool> done(clients.size(), false);
    std::size_t left = clients.size();
    const auto until = Clock::now() + limit;
    while (left > 0 && Clock::now() < until) {
        std::vector<pollfd> entries;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!done[i]) {
                entries.push_back({clients[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (::poll(entries.data(), entries.size(), 50) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (entries[k].revents == 0) {
                continue;
            }
            const std::size_t i = which[k];
            char buffer[512];
            const ssize_t n = ::recv(clients[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received[i].append(buffer, static_cast<std::size_t>(n));
            }
            if (n == 0 || (n < 0 && errno != EAGAIN) || received[i].find(kGreetingEnd) != std::string::npos) {
                done[i] = true;
                --left;
            }
        }
    }
    return received;
}

struct Outcome {
    int greeted = 0;
    int refused = 0;
    int nothing = 0;
};

Outcome tally(const std::vector<std::string>& lines) {
    Outcome outcome;
    for (const auto& line : lines) {
        if (line.rfind(kRefusal, 0) == 0) {
            ++outcome.refused;
        } else if (line.find(kGreetingEnd) != std::string::npos) {
            ++outcome.greeted;
        } else {
            ++outcome.nothing;
        }
    }
    return outcome;
}

void closeAll(std::vector<int>& sockets) {
    for (int s : sockets) {
        if (s >= 0) {
            ::close(s);
        }
    }
    sockets.clear();
}

class ResourceLimitsE2E : public SimulatorServerE2E {
  protected:
    void startServerWithFileLimit(rlim_t limit) {
        port_ = freePort();
        ProcessOptions options;
        options.openFileLimit = limit;
        server_ = std::make_unique<Process>(
            VERODOVE_SERVER_PATH, std::vector<std::string>{"--port", std::to_string(port_)},
            folder_, "server", options);
    }
    void TearDown() override {
        closeAll(clients_);
        SimulatorServerE2E::TearDown();
    }

    std::vector<int> clients_;
};

// With 1024 descriptors the server used to take clients until it had none left: connection
// 503 got no greeting, accept() failed in a loop that filled the log, and the next device
// scan ended the server. Now it takes what its descriptors allow, says so at start, turns
// the others away with a reason, and keeps scanning for its instrument.
TEST_F(ResourceLimitsE2E, LowOpenFileLimitCapsSessionsAndTurnsTheRestAwayWithAReason) {
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1234"}));
    startServerWithFileLimit(200);
    ASSERT_NO_FATAL_FAILURE(connectClient());
    ASSERT_TRUE(rootListsDevice("1234")) << server_->log();
    const int cap = loggedSessionCap(server_->log());
    EXPECT_GT(cap, 1) << server_->log();
    EXPECT_LT(cap, 100) << "the cap leaves room for the instrument, logs and files";

    // Twice as many clients as 200 descriptors could hold sessions for.
    for (int i = 0; i < 200; ++i) {
        clients_.push_back(connectWithoutWaiting(port_));
        ASSERT_GE(clients_.back(), 0);
    }
    const Outcome outcome = tally(firstLines(clients_, std::chrono::seconds(20)));
    EXPECT_EQ(outcome.nothing, 0) << "clients that heard nothing from the server";
    EXPECT_EQ(outcome.greeted, cap - 1) << "one session is the first client's";
    EXPECT_EQ(outcome.refused, 200 - (cap - 1));
    EXPECT_EQ(occurrences(server_->log(), "Socket can't accept"), 0u);

    // The server still serves its clients and its instrument; a client that leaves makes
    // room for the next.
    closeAll(clients_);
    ASSERT_TRUE(rootListsDevice("1234")) << server_->log();
    ASSERT_TRUE(waitFor([&]() {
        const int s = connectLoopback(port_);
        std::string line;
        const bool greeted = s >= 0 && readUntil(s, kGreetingEnd, line, std::chrono::seconds(5)) &&
                             line.rfind(kRefusal, 0) != 0;
        if (s >= 0) {
            ::close(s);
        }
        return greeted;
    })) << server_->log();
    EXPECT_TRUE(server_->running());
}

// 1,500 clients at once, far beyond the cap: with a listen queue of 128 most of them were
// dropped by the kernel and left connecting, never greeted. Every one now hears from the
// server within a few seconds: a greeting or the reason it is turned away.
TEST_F(ResourceLimitsE2E, BurstOfClientsAllHearFromTheServer) {
    constexpr int kClients = 1500;
    if (!allowDescriptors(kClients + 100)) {
        GTEST_SKIP() << "this test needs " << kClients + 100 << " descriptors";
    }
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1234"}));
    startServerWithFileLimit(600);  // keeps the number of session threads small
    ASSERT_NO_FATAL_FAILURE(connectClient());
    const int cap = loggedSessionCap(server_->log());
    EXPECT_GT(cap, 1) << server_->log();

    for (int i = 0; i < kClients; ++i) {
        clients_.push_back(connectWithoutWaiting(port_));
        ASSERT_GE(clients_.back(), 0);
    }
    const Outcome outcome = tally(firstLines(clients_, std::chrono::seconds(20)));
    EXPECT_EQ(outcome.nothing, 0) << "clients that heard nothing from the server";
    EXPECT_EQ(outcome.greeted, cap - 1);
    EXPECT_EQ(outcome.refused, kClients - (cap - 1));
    closeAll(clients_);
    EXPECT_TRUE(server_->running());
}

// The resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(pid_t pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// The names of a process's threads, one per line: says which thread a failed wait for the
// sessions' end was left with.
std::string threadNames(pid_t pid) {
    std::string names;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        names += task.path().filename().string() + " " + readFile(task.path() / "comm");
    }
    return names;
}

// The threads of a process that run a client session now (a pool's thread takes the session's
// name while it runs one).
int sessionThreadCount(pid_t pid) {
    int count = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        count += readFile(task.path() / "comm") == "Session\n" ? 1 : 0;
    }
    return count;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// Clients that subscribe to everything, ask for far more than they read and never read
// hold megabytes each while connected; once they have left, the server's resident memory
// must come back near where it was. The C allocator used to keep much of what every session
// thread had used (56 -> 203 -> 360 -> 419 MB after three rounds of 50 such clients).
TEST_F(ResourceLimitsE2E, MemoryGoesBackAfterClientsThatNeverReadHaveLeft) {
    constexpr int kRounds = 3;
    constexpr int kClientsPerRound = 20;
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1234"}));
    // Freed blocks go back to the system through the allocator itself, not held back for
    // inspection by the address sanitizer (which replaces the allocator in sanitizer builds).
    ProcessOptions options;
    const char* inherited = std::getenv("ASAN_OPTIONS");
    options.environment.push_back(std::string("ASAN_OPTIONS=") +
                                  (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                  "quarantine_size_mb=1:allocator_release_to_os_interval_ms=100");
    port_ = freePort();
    server_ = std::make_unique<Process>(
        VERODOVE_SERVER_PATH, std::vector<std::string>{"--port", std::to_string(port_)}, folder_,
        "server", options);
    ASSERT_NO_FATAL_FAILURE(connectClient());
    ASSERT_TRUE(rootListsDevice("1234")) << server_->log();
    const pid_t pid = server_->pid();
    const long before = residentKiB(pid);
    ASSERT_GT(before, 0);
    const int ownSessions = sessionThreadCount(pid);  // this test's client's
    long afterFirstRound = 0;

    std::string requests;
    for (int k = 0; k < 20000; ++k) {
        requests += "tr /\n";
    }
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::size_t> sent;
        for (int i = 0; i < kClientsPerRound; ++i) {
            const int s = connectLoopback(port_, 4096);
            ASSERT_GE(s, 0);
            sendText(s, "subs /*\n");
            clients_.push_back(s);
            sent.push_back(0);
        }
        // They keep asking (as far as the server reads) until the server holds at least a
        // megabyte for each of them.
        const bool grown = waitFor(
            [&]() {
                for (std::size_t i = 0; i < clients_.size(); ++i) {
                    if (sent[i] < requests.size()) {
                        const ssize_t n = ::send(clients_[i], requests.data() + sent[i],
                                                 requests.size() - sent[i],
                                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                        sent[i] = n > 0 ? sent[i] + static_cast<std::size_t>(n)
                                  : (n < 0 && errno != EAGAIN) ? requests.size() : sent[i];
                    }
                }
                return residentKiB(pid) > before + kClientsPerRound * 1024;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(grown) << "round " << round << ": " << residentKiB(pid) << " KiB";
        closeAll(clients_);
        // A session stops carrying out what it had read once it sees its client gone (these
        // clients leave answers unread, so their close resets the connection).
        ASSERT_TRUE(waitFor([&]() { return sessionThreadCount(pid) <= ownSessions; },
                            std::chrono::seconds(30)))
            << "the sessions of round " << round << " never ended; threads now:\n"
            << threadNames(pid) << server_->log();
        if (round == 0) {
            afterFirstRound = residentKiB(pid);
        }
    }
    // Generous beside the hundreds of megabytes the clients held: the allocator keeps some,
    // and the instrument's data flows meanwhile. The address sanitizer's allocator keeps
    // what it once mapped for reuse, in its own way; there the check is only that later
    // rounds do not pile up on the first (sessions that leak would).
    const long bound = kSanitizedAllocator ? afterFirstRound + 64 * 1024 : before + 16 * 1024;
    EXPECT_TRUE(waitFor([&]() { return residentKiB(pid) < bound; }, std::chrono::seconds(20)))
        << "resident " << residentKiB(pid) << " KiB, " << before
        << " KiB before the clients came, " << afterFirstRound << " KiB after the first round";
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
