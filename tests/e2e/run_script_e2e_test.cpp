// scripts/run.sh as a user runs it in a terminal: the port option the user gives (or 8005
// when none), and Ctrl-C sent to the whole foreground job or a signal sent to the script
// alone, which must end the server before the simulated instrument, without an error and
// with nothing left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

const std::string kRunScript = std::string(VERODOVE_SOURCE_DIR) + "/scripts/run.sh";

// The already built programs: the script must not install or build anything here.
ProcessOptions terminalJob() {
    ProcessOptions options;
    options.environment.push_back(std::string("VERODOVE_BIN_DIR=") + VERODOVE_BIN_DIR);
    options.ownProcessGroup = true;
    return options;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The simulator runs in a session of its own, out of reach of the group kill that ends a
// failed test's script: whatever still serves a socket in the device folder at the end is
// found through the socket's peer credentials and killed.
class SimulatorReaper {
  public:
    explicit SimulatorReaper(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~SimulatorReaper() {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
            const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, entry.path().c_str(), sizeof address.sun_path - 1);
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid > 0) {
                ::kill(peer.pid, SIGKILL);
            }
            ::close(s);
        }
    }

  private:
    std::filesystem::path folder_;
};

// A process the script started, followed through a pidfd: its end is an event to poll for.
// Killed when the watch ends while it still runs (a failed test leaves nothing behind).
class ProcessWatch {
  public:
    explicit ProcessWatch(pid_t pid)
        : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    ~ProcessWatch() {
        if (fd_ >= 0) {
            if (!ended(std::chrono::milliseconds(0))) {
                ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
            }
            ::close(fd_);
        }
    }

    bool valid() const { return fd_ >= 0; }
    // True once the process has ended, waiting up to `limit` for it.
    bool ended(std::chrono::milliseconds limit) const {
        pollfd entry{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
    }

  private:
    int fd_;
};

// The child of `parent` whose program is called `name`; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& name) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string stat = readFile(entry.path() / "stat");
        // "pid (name) state ppid ...": the name may itself hold blanks and parentheses.
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
            return static_cast<pid_t>(std::stol(stat.substr(0, open)));
        }
    }
    return 0;
}

// True when a new listener could take the loopback port now.
bool portFree(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      ::listen(s, 1) == 0;
    ::close(s);
    return free;
}

// True once the instrument is up: its feature nodes answer a listing.
bool instrumentListed(int client) {
    std::string received;
    sendText(client, "ls /dev1000/features\n");
    if (!readUntil(client, "\n", received)) {
        return false;
    }
    return received.rfind("SERIAL\n", 0) == 0 && readUntil(client, "DEVTYPE\n", received);
}

TEST(RunScriptE2E, CtrlCEndsTheServerThenTheSimulatorWithoutAnError) {
    TestFolder folder;
    SimulatorReaper reaper(folder.path / "usb");
    const std::uint16_t port = freePort();
    Process script("/bin/bash", {kRunScript, "--port=" + std::to_string(port)}, folder, "run",
                   terminalJob());

    const int client = connectWhenListening(port, script);
    ASSERT_GE(client, 0) << script.log();
    std::string greeting;
    ASSERT_TRUE(readUntil(client, "\r\n", greeting)) << script.log();
    ASSERT_TRUE(waitFor([&]() { return instrumentListed(client); })) << script.log();
    ::close(client);

    script.signalGroup(SIGINT);
    EXPECT_EQ(script.waitExit(), 0) << script.log();
    const std::string output = script.log();
    EXPECT_NE(output.find("veRodove listens on 127.0.0.1:" + std::to_string(port) + ";"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("--port"), std::string::npos) << output;
    EXPECT_EQ(lowerCase(output).find("error"), std::string::npos) << output;
    // The simulator was stopped in order (it takes its socket away) and the server is gone.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path / "usb")) << output;
    const int late = connectLoopback(port);
    EXPECT_LT(late, 0);
    if (late >= 0) {
        ::close(late);
    }
}

// A signal to the script's own process, as `timeout`, a service manager or `kill %1` send
// it (not to its children): the script ends the server in order, then the simulator, and
// ends itself only after both, leaving the port free.
TEST(RunScriptE2E, ASignalToTheScriptAloneEndsTheServerThenTheSimulator) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(number));
        TestFolder folder;
        SimulatorReaper reaper(folder.path / "usb");
        const std::uint16_t port = freePort();
        Process script("/bin/bash", {kRunScript, "-p", std::to_string(port)}, folder, "run",
                       terminalJob());
        const int client = connectWhenListening(port, script);
        ASSERT_GE(client, 0) << script.log();
        std::string greeting;
        ASSERT_TRUE(readUntil(client, "\r\n", greeting)) << script.log();
        ASSERT_TRUE(waitFor([&]() { return instrumentListed(client); })) << script.log();
        ::close(client);
        const ProcessWatch server(childNamed(script.pid(), "veRodove"));
        const ProcessWatch simulator(childNamed(script.pid(), "veRodoveSim"));
        ASSERT_TRUE(server.valid()) << script.log();
        ASSERT_TRUE(simulator.valid()) << script.log();

        script.signal(number);
        EXPECT_EQ(script.waitExit(), 0) << script.log();
        // Both had ended when the script did: it waited for them.
        EXPECT_TRUE(server.ended(std::chrono::milliseconds(0))) << script.log();
        EXPECT_TRUE(simulator.ended(std::chrono::milliseconds(0))) << script.log();
        EXPECT_TRUE(portFree(port));
        // The server went first: it saw no instrument vanish.
        EXPECT_EQ(lowerCase(script.log()).find("error"), std::string::npos) << script.log();
        EXPECT_TRUE(std::filesystem::is_empty(folder.path / "usb")) << script.log();
    }
}

// Port options as a user may write them; each is the server's only port option, and the
// script names the port the server listens on. Without one the script adds port 8005.
TEST(RunScriptE2E, PassesTheUsersPortOptionAndNamesThePortUsed) {
    TestFolder folder;
    SimulatorReaper reaper(folder.path / "usb");
    const std::uint16_t port = freePort();
    const std::string text = std::to_string(port);
    const std::vector<std::vector<std::string>> cases = {
        {"-p", text}, {"-p" + text}, {"--port", text}, {"--port=" + text}, {"--debug", "3", "-p", text},
    };
    for (const auto& args : cases) {
        std::vector<std::string> line{kRunScript};
        line.insert(line.end(), args.begin(), args.end());
        Process script("/bin/bash", line, folder, "run", terminalJob());
        const int client = connectWhenListening(port, script);
        EXPECT_GE(client, 0) << args.front() << ": " << script.log();
        if (client >= 0) {
            ::close(client);
        }
        script.signalGroup(SIGINT);
        EXPECT_EQ(script.waitExit(), 0) << script.log();
        EXPECT_NE(script.standardOutput().find("veRodove listens on 127.0.0.1:" + text + ";"),
                  std::string::npos)
            << args.front() << ": " << script.log();
        EXPECT_EQ(lowerCase(script.log()).find("error"), std::string::npos) << script.log();
    }
}

// VERODOVE_SIM_ARGS reaches the simulator word by word: its own --count replaces the
// script's, a word with "|" and "=" arrives unchanged (a device under test), and the
// control socket it names answers.
TEST(RunScriptE2E, PassesTheSimulatorOptionsOfTheEnvironment) {
    TestFolder folder;
    SimulatorReaper reaper(folder.path / "usb");
    const std::uint16_t port = freePort();
    const std::filesystem::path control = folder.path / "sim.ctl";
    ProcessOptions options = terminalJob();
    options.environment.push_back("VERODOVE_SIM_ARGS=--serial 2000  --count 2 --dut R=1k||C=100n "
                                  "--control " +
                                  control.string());
    Process script("/bin/bash", {kRunScript, "-p", std::to_string(port)}, folder, "run", options);

    const int client = connectWhenListening(port, script);
    ASSERT_GE(client, 0) << script.log();
    std::string greeting;
    ASSERT_TRUE(readUntil(client, "\r\n", greeting)) << script.log();
    std::string listing;
    EXPECT_TRUE(waitFor([&]() {
        sendText(client, "ls /\n");
        listing.clear();
        // The two instruments come up one after the other; wait for both.
        return readUntil(client, "QX\n", listing) &&
               listing.find("DEV2000\n") != std::string::npos &&
               listing.find("DEV2001\n") != std::string::npos;
    })) << listing
        << script.log();
    EXPECT_EQ(listing.find("DEV1000"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("DEV2002"), std::string::npos) << listing;
    ::close(client);

    // The simulator refuses to start on a device under test it cannot read, so the listing
    // above also shows that the network arrived whole.
    const std::string instruments = simControl(control, "list");
    EXPECT_EQ(instruments.rfind("kt5-2000 serial=2000", 0), 0u) << instruments;

    script.signalGroup(SIGINT);
    EXPECT_EQ(script.waitExit(), 0) << script.log();
    EXPECT_EQ(lowerCase(script.log()).find("error"), std::string::npos) << script.log();
}

}  // namespace
}  // namespace trlab::e2e
