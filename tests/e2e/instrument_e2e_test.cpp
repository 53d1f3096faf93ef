// A client and a simulated instrument through the veRodove program: browse the device,
// get and set RAW/READ/ADDRESS over both languages, follow the instrument being unplugged and
// plugged again on QX/TREES, and end a session (exit, or the end of what the client sends)
// with the answers to what it asked first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

// Reads binary messages until one of `type` arrives; false on time-out.
bool readMessageOfType(int socket, std::uint16_t type, std::string& message) {
    while (readMessage(socket, message)) {
        if (le<std::uint16_t>(message, 0) == type) {
            return true;
        }
    }
    return false;
}

// Reads value messages until one for `path` arrives (tree events may come in between).
bool readValueFor(int socket, const std::string& path, std::string& message) {
    while (readMessageOfType(socket, 15, message)) {
        if (message.size() >= 20 + path.size() && le<std::uint16_t>(message, 18) == path.size() &&
            message.compare(20, path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

class InstrumentE2E : public SimulatorServerE2E {
  protected:
    // Starts the simulated instrument (unplugged when `plugged` is false) and the server, and
    // connects a client; with the instrument plugged, waits until its tree answers.
    void start(bool plugged) {
        ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "1234"}));
        if (!plugged) {
            ASSERT_EQ(simControl(control_, "unplug kt5-1234"), "OK\n");
        }
        startServer();
        ASSERT_NO_FATAL_FAILURE(connectClient());
        if (!plugged) {
            return;
        }
        ASSERT_TRUE(rootListsDevice("1234")) << server_->log();
        std::string rest;
        readUntil(client_, "never", rest, std::chrono::milliseconds(200));
    }
    std::string ask(const std::string& line, const std::string& until,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string received;
        sendText(client_, line);
        EXPECT_TRUE(readUntil(client_, until, received, limit)) << line << " -> " << received;
        return received;
    }
    // Waits until the instrument's CPU user registers answer: the device is listed before its
    // groups are built.
    bool userRegistersAnswer() {
        return waitFor([&]() {
            std::string received;
            sendText(client_, "/dev1234/cpus/0/userregs/0 ?\n");
            readUntil(client_, "\n", received, std::chrono::milliseconds(500));
            return received.find("/DEV1234/CPUS/0/USERREGS/0: ") != std::string::npos;
        });
    }
    // A new client, greeted; -1 when it could not connect.
    int newClient() {
        const int s = connectWhenListening(port_, *server_);
        std::string greeting;
        if (s >= 0 && !readUntil(s, "\r\n", greeting)) {
            ::close(s);
            return -1;
        }
        return s;
    }
};

// Everything the server sends on `s` until the connection ends, and how it ended: 0 for an
// orderly close, the error (ECONNRESET for a reset), -1 when it had not ended after 30 s.
int readToEnd(int s, std::string& received) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    char buffer[65536];
    while (Clock::now() < until) {
        pollfd entry{s, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n == 0) {
            return 0;
        }
        if (n < 0) {
            return errno;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return -1;
}

TEST_F(InstrumentE2E, AsciiBrowsesGetsAndSetsTheInstrument) {
    start(true);
    EXPECT_EQ(ask("cd /dev1234/raw/read\n", "\n"), "/DEV1234/RAW/READ\n");
    EXPECT_EQ(ask("ADDRESS 0x10\n", "\r\n"), "/DEV1234/RAW/READ/ADDRESS: 16\r\n");
    EXPECT_EQ(ask("address ?\n", "\r\n"), "/DEV1234/RAW/READ/ADDRESS: 16\r\n");
    EXPECT_EQ(ask("/dev1234/raw/read/address (40+2)\n", "\r\n"),
              "/DEV1234/RAW/READ/ADDRESS: 42\r\n");
}

TEST_F(InstrumentE2E, TreesReportsPlugAndUnplug) {
    start(false);
    EXPECT_EQ(ask("subs /qx/trees\nls /\n", "QX\n"), "QX\n");
    // The scan for instruments runs at low priority: beside other tests' servers and
    // instruments at their high one it may take many of its one-second rounds.
    constexpr auto kScanLimit = std::chrono::seconds(120);
    ASSERT_EQ(simControl(control_, "plug kt5-1234"), "OK\n");
    EXPECT_EQ(ask("", "\r\n", kScanLimit), "/QX/TREES: add DEV1234\r\n") << server_->log();
    ASSERT_EQ(simControl(control_, "unplug kt5-1234"), "OK\n");
    EXPECT_EQ(ask("", "\r\n", kScanLimit), "/QX/TREES: remove DEV1234\r\n") << server_->log();
    ASSERT_EQ(simControl(control_, "plug kt5-1234"), "OK\n");
    EXPECT_EQ(ask("", "\r\n", kScanLimit), "/QX/TREES: add DEV1234\r\n") << server_->log();
}

TEST_F(InstrumentE2E, BinaryGetsSetsAndTreeEvents) {
    start(false);
    sendText(client_, "proto bin\n");
    std::string message;
    ASSERT_TRUE(readMessageOfType(client_, 1, message));  // hello
    sendText(client_, binaryRequest(11, 1, pathArgument("/qx/trees")));
    ASSERT_TRUE(readMessageOfType(client_, 12, message));
    ASSERT_EQ(simControl(control_, "plug kt5-1234"), "OK\n");
    ASSERT_TRUE(readValueFor(client_, "/QX/TREES", message)) << server_->log();
    const std::size_t at = 20 + std::string("/QX/TREES").size();
    EXPECT_EQ(le<std::uint16_t>(message, 12), 16);  // device event
    EXPECT_EQ(le<std::int32_t>(message, at), 1);    // added
    EXPECT_EQ(std::string(message.c_str() + at + 4), "DEV1234");

    const std::string path = "/DEV1234/RAW/READ/ADDRESS";
    sendText(client_,
             binaryRequest(7, 0x77,
                           pathArgument("/dev1234/raw/read/address") + bytes<std::int32_t>(36)));
    ASSERT_TRUE(readMessageOfType(client_, 10, message));
    EXPECT_EQ(le<std::uint32_t>(message, 12), 1u);
    ASSERT_TRUE(readValueFor(client_, path, message));
    EXPECT_EQ(le<std::uint16_t>(message, 8), 0x77);
    ASSERT_EQ(message.substr(20, path.size()), path);
    EXPECT_EQ(le<std::int64_t>(message, 20 + path.size()), 36);

    sendText(client_, binaryRequest(4, 0x78, pathArgument("/dev1234/raw/read/address")));
    ASSERT_TRUE(readMessageOfType(client_, 6, message));
    ASSERT_TRUE(readValueFor(client_, path, message));
    EXPECT_EQ(le<std::uint16_t>(message, 8), 0x78);
    EXPECT_EQ(le<std::int64_t>(message, 20 + path.size()), 36);

    ASSERT_EQ(simControl(control_, "unplug kt5-1234"), "OK\n");
    ASSERT_TRUE(readValueFor(client_, "/QX/TREES", message));
    while (le<std::int32_t>(message, at) != 0 && readValueFor(client_, "/QX/TREES", message)) {
        // a change event before the removal
    }
    EXPECT_EQ(le<std::uint16_t>(message, 12), 16);
    EXPECT_EQ(le<std::int32_t>(message, at), 0);  // removed
    EXPECT_EQ(std::string(message.c_str() + at + 4), "DEV1234");
}

// A client that says exit after its requests, in the same write, gets their answers and then
// the connection's orderly end; what follows exit is not read. So for the server's own text, a
// /QX node's value, an instrument's value and a set's echo (the set is carried out and
// answered), and for a hundred of them. Before, the exit ended the session at once: none of
// these came (71, 0, 25, 14 and 0 of the hundred), and the set was carried out unanswered.
TEST_F(InstrumentE2E, AnExitAnswersEveryRequestBeforeItAndReadsNothingAfter) {
    start(true);
    ASSERT_TRUE(userRegistersAnswer()) << server_->log();
    struct Case {
        const char* what;
        std::string requests;
        std::string answer;
        std::size_t times;
    };
    std::string hundred;
    for (int i = 0; i < 50; ++i) {
        hundred += "/qx/about/version ?\n/dev1234/cpus/0/userregs/0 ?\n";
    }
    const Case cases[] = {
        {"a text of the session", "help\n", "help\t\tShows this page\n", 1},
        {"a /QX node", "/qx/about/version ?\n", "/QX/ABOUT/VERSION: ", 1},
        {"an instrument's value", "/dev1234/cpus/0/userregs/0 ?\n",
         "/DEV1234/CPUS/0/USERREGS/0: ", 1},
        {"a set", "/dev1234/cpus/0/userregs/1 77\n", "/DEV1234/CPUS/0/USERREGS/1: 77\r\n", 1},
        {"a hundred reads", hundred, "/QX/ABOUT/VERSION: ", 50},
        {"a hundred reads, of the instrument", hundred, "/DEV1234/CPUS/0/USERREGS/0: ", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int s = newClient();
        ASSERT_GE(s, 0) << server_->log();
        sendText(s, c.requests + "exit\n/qx/about/revision ?\n");
        std::string received;
        EXPECT_EQ(readToEnd(s, received), 0) << received;
        ::close(s);
        EXPECT_EQ(occurrences(received, c.answer), c.times) << received;
        EXPECT_EQ(occurrences(received, "/QX/ABOUT/REVISION"), 0u) << "read after exit";
    }
}

// The binary protocol has no exit: a client ends the session with the end of what it sends.
// A hundred gets and sets sent in one write, then the sending side shut: each is answered (its
// reply and its value message, with its reference), then the connection ends in order.
TEST_F(InstrumentE2E, ABinaryClientThatShutsItsSendingSideGetsEveryAnswerFirst) {
    start(true);
    ASSERT_TRUE(userRegistersAnswer()) << server_->log();
    const int s = newClient();
    ASSERT_GE(s, 0) << server_->log();
    sendText(s, "proto bin\n");
    std::string message;
    ASSERT_TRUE(readMessageOfType(s, 1, message));  // hello
    constexpr std::uint16_t kRequests = 100;
    std::string requests;
    for (std::uint16_t reference = 1; reference <= kRequests; ++reference) {
        requests += reference % 2 == 0
                        ? binaryRequest(4, reference, pathArgument("/dev1234/cpus/0/userregs/0"))
                        : binaryRequest(7, reference,
                                        pathArgument("/dev1234/cpus/0/userregs/2") +
                                            bytes<std::int32_t>(reference));
    }
    sendText(s, requests);
    ASSERT_EQ(::shutdown(s, SHUT_WR), 0);
    std::string received;
    EXPECT_EQ(readToEnd(s, received), 0);
    ::close(s);
    std::vector<int> replies(kRequests + 1, 0);
    std::vector<int> values(kRequests + 1, 0);
    for (std::size_t at = 0; at + 12 <= received.size();) {
        const auto length = le<std::uint32_t>(received, at + 4);
        ASSERT_GE(length, 12u);
        ASSERT_LE(at + length, received.size()) << "a message cut short";
        const auto type = le<std::uint16_t>(received, at);
        const auto reference = le<std::uint16_t>(received, at + 8);
        if (reference >= 1 && reference <= kRequests) {
            ++(type == 15 ? values : replies)[reference];
        }
        at += length;
    }
    for (std::uint16_t reference = 1; reference <= kRequests; ++reference) {
        EXPECT_EQ(replies[reference], 1) << reference;
        EXPECT_EQ(values[reference], 1) << reference;
    }
}

}  // namespace
}  // namespace trlab::e2e
