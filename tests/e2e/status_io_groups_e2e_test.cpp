// STATUS, AUXINS and DIOS through the veRodove program with a simulated instrument in another
// process: the echo test in order and through lost and reordered echoes, the status block's
// nodes following what the instrument pushes, and the aux-input and DIO sample streams to
// ASCII and binary subscribers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

// Reads binary value messages until one for `path` arrives.
bool readValueFor(int socket, const std::string& path, std::string& message) {
    while (readMessage(socket, message)) {
        if (le<std::uint16_t>(message, 0) == 15 && message.size() >= 20 + path.size() &&
            le<std::uint16_t>(message, 18) == path.size() &&
            message.compare(20, path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

class StatusIoGroupsE2E : public SimulatorServerE2E {
  protected:
    void start(std::uint32_t serial, std::vector<std::string> simArgs = {}) {
        serial_ = std::to_string(serial);
        sim_name_ = "kt5-" + serial_;
        simArgs.insert(simArgs.begin(), {"--serial", serial_});
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        startServer();
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(waitFor([&]() {
            std::string listing;
            sendText(client_, "ls /dev" + serial_ + "/status\n");
            readUntil(client_, "ECHOREAD", listing, std::chrono::milliseconds(500));
            return listing.find("ECHOREAD") != std::string::npos;
        })) << server_->log();
        std::string rest;
        readUntil(client_, "never", rest, std::chrono::milliseconds(300));
    }

    std::string node(const std::string& path) const { return "/DEV" + serial_ + "/" + path; }

    // Waits for `text` in the client's stream after what earlier calls consumed.
    bool next(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const bool found = waitFor(
            [&]() {
                if (received_.find(text, cursor_) != std::string::npos) {
                    return true;
                }
                // Reads whatever arrives for a while (the marker never comes).
                readUntil(client_, std::string(1, '\0'), received_, std::chrono::milliseconds(50));
                return received_.find(text, cursor_) != std::string::npos;
            },
            limit);
        if (found) {
            cursor_ = received_.find(text, cursor_) + text.size();
        }
        return found;
    }

    // Waits until the session has handled everything sent before (it answers in order).
    void sync(const std::string& getPath, const std::string& answer) {
        sendText(client_, "/dev" + serial_ + "/" + getPath + " ?\n");
        ASSERT_TRUE(next(answer)) << received_;
    }

    std::string control(const std::string& command) {
        return simControl(control_, command);
    }

    std::string serial_;
    std::string sim_name_;
    std::string received_;
    std::size_t cursor_ = 0;
};

TEST_F(StatusIoGroupsE2E, EchoTestInOrderThroughLostAndReorderedEchoes) {
    ASSERT_NO_FATAL_FAILURE(start(5201));
    const std::string echoRead = node("STATUS/ECHOREAD") + ": ";
    sendText(client_, "subs /dev" + serial_ + "/status/echoread\n");
    for (int v : {11, 12, 13}) {
        sendText(client_, "/dev" + serial_ + "/status/echowrite " + std::to_string(v) + "\n");
    }
    for (int v : {11, 12, 13}) {
        ASSERT_TRUE(next(echoRead + std::to_string(v) + "\r\n"))
            << received_ << server_->log();
    }

    // A lost echo holds the test until the queue runs over; the value is then given up.
    ASSERT_EQ(control("echofault " + sim_name_ + " drop"), "OK\n");
    sendText(client_, "/dev" + serial_ + "/status/echowrite 21\n");
    ASSERT_TRUE(waitFor([&]() {
        return control("trace " + sim_name_).find("W 0x08001020 15000000") != std::string::npos;
    }));
    for (int v = 22; v <= 41; ++v) {
        sendText(client_, "/dev" + serial_ + "/status/echowrite " + std::to_string(v) + "\n");
    }
    for (int v = 22; v <= 41; ++v) {
        ASSERT_TRUE(next(echoRead + std::to_string(v) + "\r\n")) << received_;
    }
    EXPECT_EQ(occurrences(server_->log(), "assuming lost reply, dropping pending entry 21"), 1u)
        << server_->log();

    // A reordered echo: the previous echo comes in place of 50, then 50 ahead of 51.
    ASSERT_EQ(control("echofault " + sim_name_ + " reorder"), "OK\n");
    sendText(client_, "/dev" + serial_ + "/status/echowrite 50\n");
    ASSERT_TRUE(next(echoRead + "41\r\n")) << received_;
    sendText(client_, "/dev" + serial_ + "/status/echowrite 51\n");
    ASSERT_TRUE(next(echoRead + "50\r\n")) << received_;
    ASSERT_TRUE(next(echoRead + "51\r\n")) << received_;
    // Both are told, as warnings: each as itself, or counted in the line that sums the
    // instruments' answers dropped, with the latest as its example.
    const std::string desync = "Echo queue desync! Synchronizing by dropping unmatched entry ";
    EXPECT_TRUE(waitFor([&]() {
        const std::string log = server_->log();
        return eventsLogged(log, "Answers from instruments were dropped",
                            {"assuming lost reply, dropping pending entry 21", desync + "50",
                             desync + "51"}) == 3 &&
               occurrences(log, desync + "51") == 1;
    })) << server_->log();

    // The test goes on normally afterwards.
    sendText(client_, "/dev" + serial_ + "/status/echowrite 4294967295\n");
    ASSERT_TRUE(next(echoRead + "4294967295\r\n")) << received_;
}

TEST_F(StatusIoGroupsE2E, StatusNodesFollowTheInstrument) {
    // Silent inputs: the converters' extremes read 0 between the pushes below.
    ASSERT_NO_FATAL_FAILURE(start(5202, {"--signal", "0,1000000,0"}));
    sendText(client_, "subs /dev" + serial_ + "/status/time\n");
    ASSERT_TRUE(next(node("STATUS/TIME") + ": ")) << received_;
    ASSERT_TRUE(next("\r\n"));
    const std::size_t firstAt = cursor_;
    ASSERT_TRUE(next(node("STATUS/TIME") + ": ")) << received_ << server_->log();
    ASSERT_TRUE(next("\r\n"));
    const auto valueBefore = [&](std::size_t end) {
        const std::size_t start = received_.rfind(": ", end) + 2;
        return std::stoull(received_.substr(start, end - start));
    };
    EXPECT_LT(valueBefore(firstAt - 2), valueBefore(cursor_ - 2)) << "the instrument's clock";

    // The device's 48-bit counter wraps 350 ms from now (a few status pushes before the
    // wrap); TIME goes on beyond 2^48.
    constexpr std::uint64_t k48 = std::uint64_t{1} << 48;
    ASSERT_EQ(control("timestamp " + sim_name_ + " " + std::to_string(k48 - 73500000)), "OK\n");
    std::uint64_t last = 0;
    ASSERT_TRUE(waitFor([&]() {
        if (!next(node("STATUS/TIME") + ": ", std::chrono::milliseconds(500)) || !next("\r\n")) {
            return false;
        }
        const std::uint64_t value = valueBefore(cursor_ - 2);
        EXPECT_TRUE(value > last || last < k48 / 2) << value << " after " << last;
        last = value;
        return value > k48;
    })) << received_ << server_->log();
    EXPECT_LT(last, k48 + 210000000) << "widened, not jumped";
    sendText(client_, "unsubs /dev" + serial_ + "/status/time\n");

    for (const char* path : {"flags/binary", "flags/plllock", "flags/dcmlock",
                             "flags/demodsampleloss", "fifolevel", "adc0min", "adc0max",
                             "adc1max"}) {
        sendText(client_, "subs /dev" + serial_ + "/status/" + path + "\n");
    }
    ASSERT_NO_FATAL_FAILURE(sync("status/adc1min", node("STATUS/ADC1MIN") + ": 0\r\n"));
    // TIME, flag word 0x203, FIFO byte 255, extremes -127, 127, 0, -1.
    ASSERT_EQ(control("push " + sim_name_ +
                      " 0x08001000 0000000000000000030200003f000000817f00ff"),
              "OK\n");
    for (const std::string& line :
         {node("STATUS/FLAGS/BINARY") + ": 515", node("STATUS/FLAGS/PLLLOCK") + ": 1",
          node("STATUS/FLAGS/DCMLOCK") + ": 1", node("STATUS/FLAGS/DEMODSAMPLELOSS") + ": 1",
          node("STATUS/FIFOLEVEL") + ": 24.7", node("STATUS/ADC0MIN") + ": -127",
          node("STATUS/ADC0MAX") + ": 127", node("STATUS/ADC1MAX") + ": -1"}) {
        cursor_ = 0;
        EXPECT_TRUE(next(line)) << line << "\n" << received_;
    }
    cursor_ = received_.size();
    sendText(client_, "/dev" + serial_ + "/status/adc1min ?\n");
    EXPECT_TRUE(next(node("STATUS/ADC1MIN") + ": 0\r\n")) << received_;
}

TEST_F(StatusIoGroupsE2E, AuxInputAndDioSamplesReachAsciiAndBinarySubscribers) {
    ASSERT_NO_FATAL_FAILURE(start(5203));
    ASSERT_EQ(control("auxlevel " + sim_name_ + " 0 1 -2.5"), "OK\n");
    ASSERT_EQ(control("dioapply " + sim_name_ + " 0 0xABCD00"), "OK\n");
    ASSERT_EQ(control("samplerate " + sim_name_ + " auxins 200"), "OK\n");
    ASSERT_EQ(control("samplerate " + sim_name_ + " dios 50"), "OK\n");

    sendText(client_, "/dev" + serial_ + "/auxins/0/averaging 1000\n");
    ASSERT_TRUE(next(node("AUXINS/0/AVERAGING") + ": 512\r\n")) << received_;
    sendText(client_, "/dev" + serial_ + "/dios/0/output 0x1234\n");
    ASSERT_TRUE(next(node("DIOS/0/OUTPUT") + ": 4660\r\n")) << received_;
    // Client value 1, "drive lower 8 bits": the register says the high byte is not driven.
    sendText(client_, "/dev" + serial_ + "/dios/0/drive 1\n");
    ASSERT_TRUE(next(node("DIOS/0/DRIVE") + ": 1\r\n")) << received_;
    // The default instrument has 6 demodulators: 7 is out of reach.
    sendText(client_, "/dev" + serial_ + "/dios/0/syncselect0 7\n");
    ASSERT_TRUE(next(node("DIOS/0/SYNCSELECT0") + ": 8\r\n")) << received_;
    sendText(client_, "/dev" + serial_ + "/dios/0/syncselect1 5\n");
    ASSERT_TRUE(next(node("DIOS/0/SYNCSELECT1") + ": 5\r\n")) << received_;

    sendText(client_, "subs /dev" + serial_ + "/auxins/0/sample\n");
    ASSERT_TRUE(next(node("AUXINS/0/SAMPLE") + ":")) << received_;
    ASSERT_TRUE(next(", Ch0=0.000000, Ch1=-2.500038")) << received_;
    sendText(client_, "subs /dev" + serial_ + "/auxins/0/values/1\n");
    ASSERT_NO_FATAL_FAILURE(sync("dios/0/drive", node("DIOS/0/DRIVE") + ": 1\r\n"));
    ASSERT_EQ(control("auxin " + sim_name_ + " 0 4"), "OK\n");
    ASSERT_TRUE(next(node("AUXINS/0/VALUES/1") + ": 4")) << received_;

    int binary = connectWhenListening(port_, *server_);
    ASSERT_GE(binary, 0);
    std::string greeting;
    ASSERT_TRUE(readUntil(binary, "\r\n", greeting));
    sendText(binary, "proto bin\n");
    std::string message;
    ASSERT_TRUE(readMessage(binary, message));  // the hello, before any binary request
    ASSERT_EQ(le<std::uint16_t>(message, 0), 1);
    const std::string input = node("DIOS/0/INPUT");
    sendText(binary, binaryRequest(11, 1, pathArgument("/dev" + serial_ + "/dios/0/input")));
    std::uint64_t lastTimestamp = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(readValueFor(binary, input, message)) << server_->log();
        EXPECT_EQ(le<std::uint16_t>(message, 12), 6);  // DIO sample
        const std::size_t at = 20 + input.size();
        EXPECT_EQ(le<std::uint32_t>(message, at + 8), 0xABCD34u);
        EXPECT_GT(le<std::uint64_t>(message, at), lastTimestamp);
        lastTimestamp = le<std::uint64_t>(message, at);
    }

    // Sample timestamps go on across the counter's 48-bit wrap.
    constexpr std::uint64_t k48 = std::uint64_t{1} << 48;
    ASSERT_EQ(control("timestamp " + sim_name_ + " " + std::to_string(k48 - 73500000)), "OK\n");
    while (lastTimestamp <= k48) {
        ASSERT_TRUE(readValueFor(binary, input, message)) << server_->log();
        const std::uint64_t timestamp = le<std::uint64_t>(message, 20 + input.size());
        ASSERT_TRUE(timestamp > lastTimestamp || lastTimestamp < k48 / 2)
            << timestamp << " after " << lastTimestamp;
        lastTimestamp = timestamp;
    }
    EXPECT_LT(lastTimestamp, k48 + 210000000);
    ::close(binary);
}

}  // namespace
}  // namespace trlab::e2e
