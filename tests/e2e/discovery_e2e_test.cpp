// Discovery through the veRodove program with simulated instruments in other processes: a
// unicast request to the responder on the loopback address (on a free UDP port of the test's
// own, given by VERODOVE_DISCOVERY_PORT) is answered with the server and the instruments
// that are brought up, and an unplugged instrument leaves the answer.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

using boost::property_tree::ptree;

// Stands in for a missing list, so that a loop over it runs zero times.
const ptree kNoList;

// A UDP port that nobody uses at the moment (the system picks it).
std::uint16_t freeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

// A UDP socket on the loopback address that asks the responder.
class DiscoveryClient {
  public:
    DiscoveryClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~DiscoveryClient() { ::close(fd_); }
    DiscoveryClient(const DiscoveryClient&) = delete;
    DiscoveryClient& operator=(const DiscoveryClient&) = delete;

    bool bound() const { return bound_; }

    // Sends a request with a fresh id to 127.0.0.1:`port` (again every 200 ms) until an
    // answer to it arrives that `accept` takes, or `limit` passes; answers to earlier
    // requests are skipped. The last answer to this request is kept in `last` either way.
    std::optional<ptree> ask(std::uint16_t port, const std::function<bool(const ptree&)>& accept,
                             std::string& last,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const std::string id = "e2e-" + std::to_string(++requests_);
        const std::string request =
            R"({"request": "qx-discovery-request", "version": 3, "id": ")" + id + "\"}";
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            ::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            const auto next = Clock::now() + std::chrono::milliseconds(200);
            for (auto now = Clock::now(); now < next; now = Clock::now()) {
                pollfd entry{fd_, POLLIN, 0};
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                if (::poll(&entry, 1, static_cast<int>(left) + 1) != 1) {
                    continue;
                }
                std::string datagram(65536, '\0');
                const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), 0);
                if (n <= 0) {
                    continue;
                }
                datagram.resize(static_cast<std::size_t>(n));
                ptree answer;
                try {
                    std::istringstream stream(datagram);
                    boost::property_tree::read_json(stream, answer);
                } catch (const boost::property_tree::ptree_error&) {
                    last = datagram;
                    continue;
                }
                if (answer.get<std::string>("id", "") != id) {
                    continue;
                }
                last = datagram;
                if (accept(answer)) {
                    return answer;
                }
            }
        }
        return std::nullopt;
    }

  private:
    int fd_;
    bool bound_ = false;
    int requests_ = 0;
};

std::vector<std::string> strings(const ptree& list) {
    std::vector<std::string> result;
    for (const auto& [key, element] : list) {
        result.push_back(element.data());
    }
    return result;
}

// The one server of an answer (an answer without exactly one server has none).
std::optional<ptree> onlyServer(const ptree& answer) {
    const auto servers = answer.get_child_optional("servers");
    if (!servers || servers->size() != 1) {
        return std::nullopt;
    }
    return servers->front().second;
}

// The device serials of the answer's server, sorted.
std::vector<std::string> serials(const ptree& answer) {
    std::vector<std::string> result;
    if (const auto server = onlyServer(answer)) {
        for (const auto& [key, device] : server->get_child("devices", kNoList)) {
            result.push_back(device.get<std::string>("serial", ""));
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

// The answer lists exactly these devices, each one registered completely (connected by USB).
bool listsExactly(const ptree& answer, std::vector<std::string> expected) {
    std::sort(expected.begin(), expected.end());
    if (serials(answer) != expected) {
        return false;
    }
    const auto server = onlyServer(answer);
    for (const auto& [key, device] : server->get_child("devices", kNoList)) {
        if (device.get<std::string>("connected", "") != "USB") {
            return false;
        }
    }
    return true;
}

const ptree* deviceOf(const ptree& server, const std::string& serial) {
    for (const auto& [key, device] : server.get_child("devices")) {
        if (device.get<std::string>("serial", "") == serial) {
            return &device;
        }
    }
    return nullptr;
}

// The shared simulator-and-server fixture with the server on a discovery port of the test's
// own, a second simulator in the same device folder, and a discovery client.
class DiscoveryE2E : public SimulatorServerE2E {
  protected:
    void SetUp() override {
        ASSERT_TRUE(client_.bound());
        discoveryPort_ = freeUdpPort();
        ASSERT_NE(discoveryPort_, 0);
    }

    void TearDown() override {
        SimulatorServerE2E::TearDown();
        if (second_) {
            second_->signal(SIGTERM);
            EXPECT_EQ(second_->waitExit(), 0) << second_->log();
        }
    }

    // The server on a free TCP port with this test's discovery port. Process passes no
    // VERODOVE_ variable of the test's own, so env(1) sets it and then runs the server in
    // the same process (signals reach the server).
    void startServerWithDiscoveryPort() {
        port_ = freePort();
        ASSERT_NE(port_, 0);
        server_ = std::make_unique<Process>(
            "/usr/bin/env",
            std::vector<std::string>{"VERODOVE_DISCOVERY_PORT=" + std::to_string(discoveryPort_),
                                     VERODOVE_SERVER_PATH, "--port", std::to_string(port_)},
            folder_, "server");
    }

    // A second simulator process in the same device folder, without a control socket; it
    // reports its instruments once their sockets are in the folder.
    void startSecondSimulator(const std::vector<std::string>& args) {
        second_ = std::make_unique<Process>(VERODOVE_SIM_PATH, args, folder_, "sim2");
        ASSERT_TRUE(waitFor([&]() {
            return second_->standardOutput().find("Simulated ") != std::string::npos ||
                   !second_->running();
        }));
        ASSERT_TRUE(second_->running()) << second_->log();
    }

    // The first answer that lists exactly `expected` (each device connected); nothing, with
    // the last answer and the server's log reported, when none comes.
    std::optional<ptree> answerListing(const std::vector<std::string>& expected) {
        std::string last;
        auto answer = client_.ask(
            discoveryPort_, [&](const ptree& a) { return listsExactly(a, expected); }, last);
        if (!answer) {
            ADD_FAILURE() << "no answer listing exactly the expected devices; last answer: " << last
                          << "\nserver log:\n"
                          << server_->log();
        }
        return answer;
    }

    // Checks what an answer says about the server itself.
    void expectThisServer(const ptree& answer) {
        EXPECT_EQ(answer.get<std::string>("request", ""), "qx-discovery-answer");
        EXPECT_TRUE(answer.get_child("devices", kNoList).empty());
        const auto server = onlyServer(answer);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->get<std::string>("type", ""), "dataserver");
        EXPECT_EQ(server->get<int>("port", 0), port_);
        EXPECT_EQ(server->get<int>("apiVersion", 0), 1);
        EXPECT_EQ(strings(server->get_child("addresses", kNoList)),
                  (std::vector<std::string>{"127.0.0.1"}));
    }

    DiscoveryClient client_;
    std::uint16_t discoveryPort_ = 0;
    std::unique_ptr<Process> second_;
};

TEST_F(DiscoveryE2E, AnswerListsTheServerAndTheInstrumentPluggedIn) {
    ASSERT_NO_FATAL_FAILURE(startServerWithDiscoveryPort());
    // Before any instrument: the server alone.
    const auto alone = answerListing({});
    ASSERT_TRUE(alone);
    expectThisServer(*alone);

    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "3100"}));
    const auto one = answerListing({"DEV3100"});
    ASSERT_TRUE(one);
    expectThisServer(*one);
    const auto server = onlyServer(*one);
    ASSERT_TRUE(server);
    const ptree* device = deviceOf(*server, "DEV3100");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->get<std::string>("type", ""), "KT5LI");
    EXPECT_EQ(strings(device->get_child("interfaces", kNoList)), (std::vector<std::string>{"USB"}));
    EXPECT_EQ(device->get<int>("available", 0), 1);
    EXPECT_EQ(device->get<std::string>("owner", ""), "USB");
    EXPECT_EQ(device->get<std::string>("status", ""), "In use by USB");
}

TEST_F(DiscoveryE2E, TwoInstrumentsAreListedAndAnUnpluggedOneLeavesTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", "3200"}));
    ASSERT_NO_FATAL_FAILURE(startSecondSimulator({"--serial", "3300", "--type", "KT5IS"}));
    ASSERT_NO_FATAL_FAILURE(startServerWithDiscoveryPort());

    const auto two = answerListing({"DEV3200", "DEV3300"});
    ASSERT_TRUE(two);
    expectThisServer(*two);
    const auto server = onlyServer(*two);
    ASSERT_TRUE(server);
    const ptree* lockIn = deviceOf(*server, "DEV3200");
    const ptree* other = deviceOf(*server, "DEV3300");
    ASSERT_NE(lockIn, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(lockIn->get<std::string>("type", ""), "KT5LI");
    EXPECT_EQ(other->get<std::string>("type", ""), "KT5IS");

    // Unplugged through the first simulator's control socket: only the other one stays.
    ASSERT_EQ(simControl(control_, "unplug kt5-3200"), "OK\n");
    const auto remaining = answerListing({"DEV3300"});
    ASSERT_TRUE(remaining);
    expectThisServer(*remaining);

    // The second simulator ends, which unplugs its instrument: the server alone.
    second_->signal(SIGTERM);
    ASSERT_EQ(second_->waitExit(), 0) << second_->log();
    second_.reset();
    const auto none = answerListing({});
    ASSERT_TRUE(none);
    expectThisServer(*none);

    // Plugged in again, the instrument is registered anew.
    ASSERT_EQ(simControl(control_, "plug kt5-3200"), "OK\n");
    const auto again = answerListing({"DEV3200"});
    ASSERT_TRUE(again);
    expectThisServer(*again);
}

}  // namespace
}  // namespace trlab::e2e
