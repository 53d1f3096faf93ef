// A client and a simulated instrument through the veRodove program: browse the device,
// get and set RAW/READ/ADDRESS over both languages, and follow the instrument being
// unplugged and plugged again on QX/TREES.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    std::string ask(const std::string& line, const std::string& until) {
        std::string received;
        sendText(client_, line);
        EXPECT_TRUE(readUntil(client_, until, received)) << line << " -> " << received;
        return received;
    }
};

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
    ASSERT_EQ(simControl(control_, "plug kt5-1234"), "OK\n");
    EXPECT_EQ(ask("", "\r\n"), "/QX/TREES: add DEV1234\r\n") << server_->log();
    ASSERT_EQ(simControl(control_, "unplug kt5-1234"), "OK\n");
    EXPECT_EQ(ask("", "\r\n"), "/QX/TREES: remove DEV1234\r\n") << server_->log();
    ASSERT_EQ(simControl(control_, "plug kt5-1234"), "OK\n");
    EXPECT_EQ(ask("", "\r\n"), "/QX/TREES: add DEV1234\r\n") << server_->log();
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

}  // namespace
}  // namespace trlab::e2e
