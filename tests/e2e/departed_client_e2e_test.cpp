// A script that restores settings: one connection sends 3,000 oscillator frequencies in one
// go and closes without reading an answer, in the ASCII language and in the binary protocol.
// Every write reaches the instrument, in order: a second client subscribed to the node sees
// each echo, and reads the last value back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "device_session_fixture.h"

namespace trlab::e2e {
namespace {

constexpr int kWrites = 3000;
const std::string kPath = "/DEV1000/OSCS/0/FREQ";

class DepartedClientE2E : public DeviceSessionE2E {
  protected:
    // Collects the frequencies of the echo lines on the subscribed client until `last` has
    // come; false when it stalls first.
    bool echoesUntil(double last, std::vector<double>& values) {
        std::string received;
        const std::string prefix = kPath + ": ";
        for (;;) {
            const std::size_t end = received.find("\r\n");
            if (end == std::string::npos) {
                if (!readUntil(client_, "\r\n", received, std::chrono::seconds(30))) {
                    return false;
                }
                continue;
            }
            const std::string line = received.substr(0, end);
            received.erase(0, end + 2);
            if (line.rfind(prefix, 0) == 0) {
                values.push_back(std::round(std::stod(line.substr(prefix.size()))));
                if (values.back() == last) {
                    return true;
                }
            }
        }
    }
};

TEST_F(DepartedClientE2E, AScriptThatWritesAndLeavesHasEveryWriteApplied) {
    start("1000");
    // Subscribed before the writer starts: the answer to the get comes after the subscription.
    sendText(client_, "subs " + kPath + "\n");
    ASSERT_FALSE(get("oscs/0/freq").empty());

    struct Language {
        const char* name;
        int first;  // first value written; the others follow in steps of 1
    };
    for (const Language language : {Language{"ascii", 1001}, Language{"binary", 4001}}) {
        SCOPED_TRACE(language.name);
        const bool binary = std::string(language.name) == "binary";
        const int writer = connectLoopback(port_);
        ASSERT_GE(writer, 0);
        std::string received;
        ASSERT_TRUE(readUntil(writer, "\r\n", received));  // the greeting
        std::string requests;
        if (binary) {
            sendText(writer, "proto bin\n");
            std::string hello;
            ASSERT_TRUE(readMessage(writer, hello));
            ASSERT_EQ(le<std::uint16_t>(hello, 0), 1);
        }
        std::vector<double> expected;
        for (int i = 0; i < kWrites; ++i) {
            const int value = language.first + i;
            expected.push_back(value);
            requests += binary ? binaryRequest(8, static_cast<std::uint16_t>(i),
                                               pathArgument(kPath) + bytes<double>(value))
                               : kPath + " " + std::to_string(value) + "\n";
        }
        sendText(writer, requests);
        // Only what the client's own system has handed over can be carried out: its close
        // (with answers unread) resets the connection and throws away the rest.
        ASSERT_TRUE(waitFor([&] { return loopback::sentAll(writer); }));
        ::close(writer);

        std::vector<double> echoes;
        EXPECT_TRUE(echoesUntil(expected.back(), echoes)) << server_->log();
        EXPECT_EQ(echoes, expected);
        EXPECT_EQ(std::round(std::stod(get("oscs/0/freq"))), expected.back());
    }
}

}  // namespace
}  // namespace trlab::e2e
