// The client languages through real TCP against the veRodove program: the ASCII commands on
// the server's own nodes, a line typed one character at a time, the switch to the binary
// protocol with its hello, requests and value messages, and the local-only configuration.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <cstring>
#include <string>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

// Runs the server program as a separate process on a free port and talks to it over one TCP
// connection per test. SetUp consumes the greeting line before a test body starts, so that line
// isn't mistaken for an answer. Text commands go through ask, which pairs a sent line with the
// terminator to wait for, while the binary test switches the same connection and then reads framed
// messages. TearDown closes the client, sends SIGTERM and expects exit status 0, so an unclean
// shutdown also fails the test.
class ClientInterfacesE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = freePort();
        server_ = std::make_unique<Process>(
            VERODOVE_SERVER_PATH, std::vector<std::string>{"--port", std::to_string(port_)},
            folder_, "server");
        client_ = connectWhenListening(port_, *server_);
        // A fatal failure here skips the test body but TearDown still runs, which is why TearDown
        // checks the descriptor before closing it.
        ASSERT_GE(client_, 0) << server_->log();
        std::string greeting;
        ASSERT_TRUE(readUntil(client_, "\r\n", greeting)) << greeting;
    }
    void TearDown() override {
        if (client_ >= 0) {
            ::close(client_);
        }
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->waitExit(), 0) << server_->log();
    }

    // Sends a line and reads until `until` has arrived; returns everything read.
    std::string ask(const std::string& line, const std::string& until) {
        std::string received;
        sendText(client_, line);
        // ASSERT macros need a void function, so a missing terminator is recorded as a failure and
        // the partial text still goes back to the caller's comparison.
        EXPECT_TRUE(readUntil(client_, until, received)) << line << " -> " << received;
        return received;
    }

    // Declared before server_ and so destroyed after it; the folder outlives the process that was
    // started with it.
    TestFolder folder_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> server_;
    int client_ = -1;
};

TEST_F(ClientInterfacesE2E, AsciiBrowsesAndReadsTheServerNodes) {
    // The terminator has to be text that occurs only at the end of the listing; a bare newline
    // would already match after ABOUT.
    EXPECT_EQ(ask("tr /qx\n", "CLOCKBASE\n"),
              "ABOUT\n  VERSION\n  REVISION\n  FWREVISION\n  COPYRIGHT\n  DATASERVER\nCONFIG\n"
              "  PORT\n  OPEN\nTREES\nCLOCKBASE\n");
    // Moves this connection's current node, which the relative paths in the next three requests
    // depend on.
    EXPECT_EQ(ask("cd /qx/about\n", "\n"), "/QX/ABOUT\n");
    EXPECT_EQ(ask("REVISION ?\n", "\r\n"), "/QX/ABOUT/REVISION: 38985\r\n");
    // This answer ends in a plain newline, unlike the CR LF after REVISION, so waiting for CR LF
    // would not succeed.
    EXPECT_EQ(ask("dataserver ?\n", "KT5\n"), "/QX/ABOUT/DATASERVER: veRodoveKT5\n");
    EXPECT_EQ(ask("../config/port ?\n", "\r\n"),
              "/QX/CONFIG/PORT: " + std::to_string(port_) + "\r\n");
    EXPECT_EQ(ask("/qx/about 5\n", "\n"), "ERROR: No Node to write to\n");
    EXPECT_EQ(ask("ls /nothing\n", "\n"), "ERROR: Invalid Path\n");
    EXPECT_EQ(ask("RATE 10 k\n", "\n"), "Syntax Error\n");
}

TEST_F(ClientInterfacesE2E, ALineTypedOneCharacterAtATimeRunsWhole) {
    const std::string line = "/qx/debug/level 2\r\n";
    for (char c : line) {
        sendText(client_, std::string(1, c));
        // The pause makes it likely that the characters reach the server in separate reads instead
        // of being merged by TCP.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string received;
    EXPECT_TRUE(readUntil(client_, "\r\n", received)) << received;
    EXPECT_EQ(received, "/QX/DEBUG/LEVEL: 2\r\n");
    // A second command on the same connection shows that nothing of the typed line was left over
    // to spoil the next one.
    EXPECT_EQ(ask("/qx/debug/level 3\n", "\r\n"), "/QX/DEBUG/LEVEL: 3\r\n");
}

TEST_F(ClientInterfacesE2E, BinaryProtocolAfterTheSwitch) {
    sendText(client_, "proto bin\n");
    std::string hello;
    ASSERT_TRUE(readBytes(client_, 18, hello));
    // The explicit length is needed because the literal contains zero bytes, and the first of them
    // would otherwise end the string.
    EXPECT_EQ(hello, std::string("\x01\x00\x00\x00\x12\x00\x00\x00\x00\x00\x00\x00\x10\x00\x04"
                                 "\x00\x49\x98",
                                 18));

    sendText(client_, binaryRequest(4, 0x4242, pathArgument("/qx/about/REVISION")));
    std::string reply;
    ASSERT_TRUE(readMessage(client_, reply));
    EXPECT_EQ(le<std::uint16_t>(reply, 0), 6);
    EXPECT_EQ(le<std::uint16_t>(reply, 8), 0x4242);
    EXPECT_EQ(le<std::uint32_t>(reply, 12), 1u);
    std::string value;
    // The value comes as a second message after the reply, carrying the same 0x4242 at offset 8.
    ASSERT_TRUE(readMessage(client_, value));
    EXPECT_EQ(le<std::uint16_t>(value, 0), 15);
    EXPECT_EQ(le<std::uint16_t>(value, 8), 0x4242);
    EXPECT_EQ(le<std::uint16_t>(value, 12), 2);  // 64-bit integer
    const std::string path = "/QX/ABOUT/REVISION";
    // Fatal because the next offsets depend on it: the path text starts at 20 and is 18 characters
    // long, so the 64-bit value is read at byte 38.
    ASSERT_EQ(le<std::uint16_t>(value, 18), path.size());
    EXPECT_EQ(value.substr(20, path.size()), path);
    EXPECT_EQ(le<std::int64_t>(value, 20 + path.size()), 38985);

    // A set whose body ends before its value is refused and answered with nothing; the
    // next request is served normally.
    sendText(client_, binaryRequest(7, 1, pathArgument("/qx/debug/level") + "\x01\x00"));
    // Sent without waiting for the refused set; if that one had been answered, the next message
    // would carry 1 at offset 8 instead of 7.
    sendText(client_, binaryRequest(2, 7, pathArgument("/qx/config") + bytes<std::uint32_t>(2)));
    ASSERT_TRUE(readMessage(client_, reply));
    EXPECT_EQ(le<std::uint16_t>(reply, 0), 3);
    EXPECT_EQ(le<std::uint16_t>(reply, 8), 7);
    EXPECT_EQ(reply.substr(12), "/QX/CONFIG/PORT\n/QX/CONFIG/OPEN\n");

    sendText(client_, binaryRequest(99, 3, ""));
    ASSERT_TRUE(readMessage(client_, reply));
    // 12 bytes of header plus one 16-bit code, with nothing after it.
    EXPECT_EQ(reply.size(), 14u);
    EXPECT_EQ(le<std::uint16_t>(reply, 12), 0x801C);
}

// A non-loopback address of this machine, empty when there is none.
std::string externalAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    std::string found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        // An interface may have no address at all, so the pointer is tested first; only IPv4 is
        // taken, because the test connects with AF_INET.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
                found = text;
            }
        }
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(ClientInterfacesE2E, OnlyLocalClientsChangeTheConfiguration) {
    const std::string address = externalAddress();
    if (address.empty()) {
        GTEST_SKIP() << "no non-loopback address on this machine";
    }
    EXPECT_EQ(ask("/qx/config/open 1\n", "\r\n"), "/QX/CONFIG/OPEN: 1\r\n");
    int remote = -1;
    ASSERT_TRUE(waitFor([&]() {
        // Each attempt uses a new socket, since one whose connect failed can't portably be reused;
        // the successful one stays open in remote.
        remote = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        if (::connect(remote, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            return true;
        }
        ::close(remote);
        return false;
    })) << server_->log();
    std::string received;
    ASSERT_TRUE(readUntil(remote, "\r\n", received));  // greeting
    received.clear();
    // The three writes go first and a query last, so the query's answer marks the point up to
    // which the replies are examined.
    sendText(remote,
             "/qx/config/port 1500\n/qx/config/open 0\n/qx/debug/level 0\n/qx/config/port ?\n");
    // Seeing the original port here also shows that the write of 1500 did not take effect.
    EXPECT_TRUE(readUntil(remote, "/QX/CONFIG/PORT: " + std::to_string(port_) + "\r\n", received))
        << received;
    EXPECT_EQ(received.find("/QX/CONFIG/OPEN:"), std::string::npos) << received;
    EXPECT_NE(server_->log().find("remote peer " + address), std::string::npos) << server_->log();
    ::close(remote);
    EXPECT_EQ(ask("/qx/config/open ?\n", "\r\n"), "/QX/CONFIG/OPEN: 1\r\n");
    // This test sets no level from the local client, so 3 is the value from before the remote line
    // that tried to write 0.
    EXPECT_EQ(ask("/qx/debug/level ?\n", "\r\n"), "/QX/DEBUG/LEVEL: 3\r\n");
}

}  // namespace
}  // namespace trlab::e2e
