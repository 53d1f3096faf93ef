// The veRodove program as a user runs it: greeting, command line, single instance, a client
// that does not read, and the stop on SIGTERM; with the simulator, a refused folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_process.h"
#include "foundations/log_summary.h"

namespace trlab::e2e {
namespace {

const std::string kGreeting =
    "veRodove V16.04 revision 38985/Linux, Copyright (c) Tessaro Labs\r\n";

TEST(ServerProcess, GreetsEveryClientAndStopsCleanlyOnSigterm) {
    TestFolder folder;
    const std::uint16_t port = freePort();
    Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder, "server");
    const int client = connectWhenListening(port, server);
    ASSERT_GE(client, 0) << server.log();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received)) << received;
    EXPECT_EQ(received, kGreeting);
    EXPECT_NE(server.standardOutput().find("veRodove V16.04 revision 38985/Linux\n"),
              std::string::npos)
        << server.standardOutput();

    server.signal(SIGTERM);
    const auto code = server.waitExit();
    ASSERT_TRUE(code.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*code, 0) << server.log();
    ::close(client);
}

TEST(ServerProcess, CommandLineHelpBadPortAndSecondInstance) {
    TestFolder folder;
    {
        Process help(VERODOVE_SERVER_PATH, {"--help"}, folder, "help");
        EXPECT_EQ(help.waitExit(), 0);
        const std::string out = help.standardOutput();
        EXPECT_NE(out.find("veRodove V16.04 revision 38985/Linux\nOptions:"), std::string::npos)
            << out;
        EXPECT_NE(out.find("--open-override"), std::string::npos) << out;
        // The option list is the last thing printed, and its last line is ended.
        EXPECT_TRUE(out.ends_with("status:6)\n")) << out;
    }
    {
        Process badPort(VERODOVE_SERVER_PATH, {"--port", "40000"}, folder, "bad-port");
        EXPECT_EQ(badPort.waitExit(), 1) << badPort.log();
    }
    const std::uint16_t port = freePort();
    Process first(VERODOVE_SERVER_PATH, {"-p", std::to_string(port)}, folder, "first");
    const int client = connectWhenListening(port, first);
    ASSERT_GE(client, 0) << first.log();
    {
        Process second(VERODOVE_SERVER_PATH, {"-p", std::to_string(freePort())}, folder, "second");
        EXPECT_EQ(second.waitExit(), 0);
        EXPECT_NE(second.log().find("There is already an instance of this application running!"),
                  std::string::npos)
            << second.log();
    }
    EXPECT_TRUE(first.running());
    first.signal(SIGINT);
    EXPECT_EQ(first.waitExit(), 0) << first.log();
    ::close(client);
}

// A runtime or device folder another user could tamper with ends the program, and its message
// says which folder and why.
TEST(ServerProcess, RefusedFoldersEndTheProgramsWithTheReason) {
    struct Case {
        const char* program;
        const char* name;
        // Spoils the folder under test (below `base`) and returns its path.
        std::function<std::filesystem::path(const std::filesystem::path& base)> spoil;
        std::vector<std::string> args;  // after --folder for the simulator
        const char* message;            // the program's own words
        const char* reason;             // a word of the refusal
    };
    const Case cases[] = {
        {VERODOVE_SERVER_PATH,
         "server-writable-runtime",
         [](const std::filesystem::path& base) {
             ::chmod((base / "run").c_str(), 0777);
             return base / "run";
         },
         {"--port", std::to_string(freePort())},
         "Unable to create mutex: ",
         " is writable"},
        {VERODOVE_SIM_PATH,
         "sim-symlinked-device",
         [](const std::filesystem::path& base) {
             std::filesystem::create_directory(base / "real");
             std::filesystem::create_directory_symlink(base / "real", base / "link");
             return base / "link";
         },
         {"--count", "1", "--folder"},
         "veRodoveSim: the device folder cannot be used",
         " is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder folder;
        const std::filesystem::path spoiled = c.spoil(folder.path);
        std::vector<std::string> args = c.args;
        if (std::string(c.program) == VERODOVE_SIM_PATH) {
            args.push_back(spoiled.string());
        }
        Process program(c.program, args, folder, c.name);
        EXPECT_EQ(program.waitExit(), 1) << program.log();
        const std::string log = program.log();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find(spoiled.string() + c.reason), std::string::npos) << log;
    }
}

// A client that sends far more requests than its answers' room and reads none of them: the
// server stops reading its requests once its unread answers reach the session's limit (they
// wait in the connection), keeps its session instead of cutting it off, and goes on serving
// others.
TEST(ServerProcess, ClientThatNeverReadsItsAnswersIsNoLongerReadAndOthersAreServed) {
    TestFolder folder;
    const std::uint16_t port = freePort();
    Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder, "server");
    const int silent = connectWhenListening(port, server, 4096);
    ASSERT_GE(silent, 0) << server.log();
    // Far more answer text (some 1 KiB per help page) than the 16 MiB write FIFO, its 4 MiB
    // overflow and the socket buffers hold.
    std::string requests;
    for (int i = 0; i < 60000; ++i) {
        requests += "help\n";
    }
    // Sent from a thread: what the socket buffers do not hold waits for the server.
    std::thread sender([&]() { sendText(silent, requests); });
    // Long enough for the answers to fill the write FIFO and the overflow many times over.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(server.log().find("will be forcibly terminated"), std::string::npos) << server.log();

    EXPECT_TRUE(server.running());
    const int other = connectWhenListening(port, server);
    ASSERT_GE(other, 0);
    std::string received;
    EXPECT_TRUE(readUntil(other, "\r\n", received));
    EXPECT_EQ(received, kGreeting);
    ::close(other);
    ::shutdown(silent, SHUT_RDWR);  // lets the sender go
    sender.join();
    ::close(silent);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << server.log();
}

// A port that cannot be bound at start-up is a failure of the listener: it ends the run
// with the failure report and exit code 1.
TEST(ServerProcess, BusyPortAtStartUpEndsTheRunWithExitCode1) {
    TestFolder folder;
    const std::uint16_t busy = freePort();
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(busy);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(busy), "--debug", "2"}, folder,
                   "server");
    EXPECT_EQ(server.waitExit(), 1) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("Caught exception in a thread. Will rethrow."), std::string::npos) << log;
    EXPECT_NE(log.find("QXSocketException"), std::string::npos) << log;
    ::close(blocker);
}

// A PORT write naming a port that cannot be bound leaves the server where it was.
TEST(ServerProcess, PortChangeToABusyPortKeepsThePortInUse) {
    TestFolder folder;
    const std::uint16_t port = freePort();
    Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder, "server");
    const int client = connectWhenListening(port, server);
    ASSERT_GE(client, 0) << server.log();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));

    const std::uint16_t busy = freePort();
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(busy);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    // The server's own nodes are built on their thread while the listener already takes
    // clients in: wait for them.
    const std::string answer = "/QX/CONFIG/PORT: " + std::to_string(port) + "\r\n";
    ASSERT_TRUE(waitFor([&]() {
        received.clear();
        sendText(client, "/qx/config/port ?\n");
        return readUntil(client, "\n", received, std::chrono::milliseconds(500)) &&
               received == answer;
    })) << received;
    received.clear();
    sendText(client, "/QX/CONFIG/PORT " + std::to_string(busy) + "\n");
    EXPECT_TRUE(readUntil(client, answer, received)) << received << server.log();
    EXPECT_NE(server.log().find("Listener can't listen on port " + std::to_string(busy)),
              std::string::npos)
        << server.log();

    const int other = connectWhenListening(port, server);
    ASSERT_GE(other, 0);
    std::string greeting;
    EXPECT_TRUE(readUntil(other, "\r\n", greeting));
    EXPECT_EQ(greeting, kGreeting);
    ::close(other);
    ::close(blocker);
    ::close(client);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << server.log();
}

// What the log sums is not lost at a stop: writes of nodes no client may set and clients
// switching to the burst-throttled binary interface, two more of each than a kind's burst, then
// SIGTERM at once, leave every event in the log file, the burst's as themselves and the rest
// summed.
TEST(ServerProcess, SigtermWritesEveryEventTheLogStillSums) {
    TestFolder folder;
    const std::uint16_t port = freePort();
    Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder, "server");
    const int client = connectWhenListening(port, server);
    ASSERT_GE(client, 0) << server.log();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));
    const std::string revision = "/QX/ABOUT/REVISION: 38985\r\n";
    ASSERT_TRUE(waitFor([&]() {
        received.clear();
        sendText(client, "/qx/about/revision ?\n");
        return readUntil(client, "\n", received, std::chrono::milliseconds(500)) &&
               received == revision;
    })) << received;

    received.clear();
    const int events = LogSummary::kBurst + 2;
    const char* const unknown[] = {"/qx/about/version", "/qx/about/copyright", "/qx/clockbase"};
    std::string writes;
    for (int i = 0; i < events; ++i) {
        writes += std::string(unknown[i % 3]) + ' ' + std::to_string(i) + '\n';
    }
    sendText(client, writes + "/qx/about/revision ?\n");
    ASSERT_TRUE(readUntil(client, revision, received)) << "the writes were carried out first";
    for (int i = 0; i < events; ++i) {
        const int binary = connectWhenListening(port, server);
        ASSERT_GE(binary, 0);
        std::string hello;
        ASSERT_TRUE(readUntil(binary, "\r\n", hello));
        sendText(binary, "proto bin 0\n");
        hello.clear();
        ASSERT_TRUE(readBytes(binary, 18, hello)) << "the binary hello";
        ::close(binary);
    }
    ::close(client);
    server.signal(SIGTERM);
    ASSERT_EQ(server.waitExit(), 0) << server.log();

    const std::string log = serverLogText(folder);
    EXPECT_EQ(eventsLogged(log, "Client requests failed", {"Unknown node."}), events) << log;
    const std::string created = "Created new LV session with burst throttling enabled.";
    EXPECT_EQ(eventsLogged(log, "LV sessions with burst throttling were created", {created}),
              events)
        << log;
    EXPECT_EQ(occurrences(log, "] " + created), static_cast<std::size_t>(LogSummary::kBurst))
        << "the others are summed\n"
        << log;
}

}  // namespace
}  // namespace trlab::e2e
