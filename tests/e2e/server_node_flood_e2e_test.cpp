// The server's own nodes under load: every read a client sends to /QX is answered, however
// many arrive at once on one connection or from many connections together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

// Reads until `line` has arrived `count` times or `until` has passed; the count that
// arrived.
std::size_t readAnswers(int socket, const std::string& line, std::size_t count,
                        std::string& received, Clock::time_point until) {
    char buffer[65536];
    while (occurrences(received, line) < count && Clock::now() < until) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return occurrences(received, line);
}

// Detects answers that never come; not a speed requirement.
constexpr std::chrono::seconds kPatience{60};

class ServerNodeFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<Process>(VERODOVE_SERVER_PATH,
                                            std::vector<std::string>{"--port", std::to_string(port_)},
                                            folder_, "server");
    }
    void TearDown() override {
        server_->signal(SIGTERM);
        EXPECT_EQ(server_->waitExit(), 0) << server_->log();
    }

    // A connection past its greeting.
    int greetedClient() {
        const int client = connectWhenListening(port_, *server_);
        std::string greeting;
        EXPECT_TRUE(readUntil(client, "\r\n", greeting)) << server_->log();
        return client;
    }

    TestFolder folder_;
    std::uint16_t port_ = freePort();
    std::unique_ptr<Process> server_;
};

// Before, 500 reads in one write got 206 answers and 5,000 got 921: the server's own nodes
// took requests faster than their answers could be queued and dropped the rest.
TEST_F(ServerNodeFlood, PipelinedReadsInOneWriteAreAllAnswered) {
    const int client = greetedClient();
    const std::string answer = "/QX/ABOUT/VERSION: 16.04\n";
    for (const std::size_t count : {500u, 5000u}) {
        std::string requests;
        for (std::size_t i = 0; i < count; ++i) {
            requests += "/QX/ABOUT/VERSION ?\n";
        }
        sendText(client, requests);
        std::string received;
        EXPECT_EQ(readAnswers(client, answer, count, received, Clock::now() + kPatience), count)
            << server_->log();
    }
    EXPECT_EQ(server_->log().find("OVERFLOW"), std::string::npos) << server_->log();
    ::close(client);
}

// Before, 1,000 clients reading one value at the same moment got 608 answers.
TEST_F(ServerNodeFlood, ManyClientsReadingTogetherAreAllAnswered) {
    // 2,000 reads at once are far more than the server tree's FIFOs hold (128 records), yet
    // few enough that a sanitizer build on a busy two-core machine answers them in time.
    constexpr int kClients = 100;
    constexpr std::size_t kReadsEach = 20;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(greetedClient());
        ASSERT_GE(clients.back(), 0);
    }
    std::string requests;
    for (std::size_t i = 0; i < kReadsEach; ++i) {
        requests += "/QX/ABOUT/REVISION ?\n";
    }
    for (const int client : clients) {
        sendText(client, requests);
    }
    const std::string answer = "/QX/ABOUT/REVISION: 38985\r\n";
    std::size_t answered = 0;
    const auto until = Clock::now() + kPatience;
    for (const int client : clients) {
        std::string received;
        answered += readAnswers(client, answer, kReadsEach, received, until);
        ::close(client);
    }
    EXPECT_EQ(answered, kClients * kReadsEach) << server_->log();
}

}  // namespace
}  // namespace trlab::e2e
