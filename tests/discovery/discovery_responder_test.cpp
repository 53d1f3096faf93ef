// The responder through real UDP sockets on loopback (free ports, so suites can run side by
// side), and multicast inside a network namespace of the test's own where the machine
// allows one.
#include "discovery/discovery_responder.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../support/udp_queue.h"
#include "discovery/discovery_records.h"
#include "foundations/exception_carrier.h"

namespace trlab {
namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;
using udp::UdpQueue;
using udp::udpQueue;

sockaddr_in socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

// A UDP port that nobody uses at the moment, on every address.
std::uint16_t freeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in = socketAddress("0.0.0.0", 0);
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t length = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    close(fd);
    return ntohs(in.sin_port);
}

class UdpClient {
  public:
    explicit UdpClient(const char* address = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in in = socketAddress(address, 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    }
    ~UdpClient() { close(fd_); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    int fd() const { return fd_; }

    void send(const std::string& datagram, const char* address, std::uint16_t port) {
        sockaddr_in to = socketAddress(address, port);
        sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }

    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        std::string buffer(65536, '\0');
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

  private:
    int fd_;
};

std::string request(const std::string& id) {
    return R"({"request": "qx-discovery-request", "version": 3, "id": ")" + id + "\"}";
}

ptree readJson(const std::string& text) {
    ptree tree;
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// Sends a request with `id` until the answer to it arrives and `accept` takes it; answers to
// earlier requests are skipped. The responder may not have bound its socket yet.
std::optional<ptree> ask(
    UdpClient& client, const std::string& id, std::uint16_t port, const char* address = "127.0.0.1",
    const std::function<bool(const ptree&)>& accept = [](const ptree&) { return true; }) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        client.send(request(id), address, port);
        while (const auto answer = client.receive(200ms)) {
            const ptree tree = readJson(*answer);
            if (tree.get<std::string>("id") == id && accept(tree)) {
                return tree;
            }
        }
    }
    return std::nullopt;
}

const ptree& server(const ptree& answer) {
    return answer.get_child("servers").front().second;
}

std::vector<std::string> list(const ptree& tree, const std::string& name) {
    std::vector<std::string> result;
    for (const auto& [key, element] : tree.get_child(name)) {
        result.push_back(element.data());
    }
    return result;
}

std::vector<std::string> serials(const ptree& answer) {
    std::vector<std::string> result;
    for (const auto& [key, device] : server(answer).get_child("devices")) {
        result.push_back(device.get<std::string>("serial"));
    }
    return result;
}

// Runs a responder on a free port and stops it at the end.
class DiscoveryResponderTest : public ::testing::Test {
  protected:
    void startResponder(DiscoveryEnvironment environment = DiscoveryEnvironment::system(),
                        std::uint16_t port = 0) {
        port_ = port != 0 ? port : freeUdpPort();
        responder_ = std::make_unique<DiscoveryResponder>(carrier_, port_, "dataserver", 8005, 1,
                                                          std::move(environment));
        responder_->start();
    }

    void TearDown() override {
        if (responder_) {
            responder_->stop();
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!responder_->isFinished() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(responder_->isFinished());
            EXPECT_FALSE(responder_->hasError());
            EXPECT_FALSE(carrier_.pending());
        }
    }

    // An environment with a hand-moved clock and addresses the test chooses.
    DiscoveryEnvironment fakeEnvironment() {
        DiscoveryEnvironment environment;
        environment.now = [this] { return now_.load(); };
        environment.localAddresses = [this] {
            std::lock_guard lock(addressesMutex_);
            return addresses_;
        };
        environment.reopenDelay = 20ms;
        // The clock stands still unless a test moves it: these tests are not about the
        // answer budget, so it never runs out here.
        environment.answerLimits.burst = 1'000'000;
        environment.answerLimits.senderBurst = 1'000'000;
        return environment;
    }
    void setAddresses(std::vector<std::string> addresses) {
        std::lock_guard lock(addressesMutex_);
        addresses_ = std::move(addresses);
    }

    exception::ExceptionCarrier carrier_;
    std::unique_ptr<DiscoveryResponder> responder_;
    std::uint16_t port_ = 0;
    std::atomic<std::int64_t> now_{1};
    std::mutex addressesMutex_;
    std::vector<std::string> addresses_;
};

TEST_F(DiscoveryResponderTest, AnswersOnLoopbackWithRegisteredDevices) {
    startResponder();
    UdpClient client;

    auto answer = ask(client, "empty", port_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get<std::string>("request"), "qx-discovery-answer");
    EXPECT_EQ(list(server(*answer), "addresses"), (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(server(*answer).get<int>("port"), 8005);
    EXPECT_TRUE(serials(*answer).empty());

    responder_->addDevice("DEV1234", "KT5LI", "USB", true, "USB", "In use by USB", "\nMF\nIA\n");
    responder_->setDeviceConnected("DEV1234", "USB");
    answer = ask(client, "one", port_);
    ASSERT_TRUE(answer);
    ASSERT_EQ(serials(*answer), (std::vector<std::string>{"DEV1234"}));
    const ptree& device = server(*answer).get_child("devices").front().second;
    EXPECT_EQ(device.get<std::string>("type"), "KT5LI");
    EXPECT_EQ(device.get<std::string>("connected"), "USB");
    EXPECT_EQ(device.get<std::string>("options"), "MF\nIA");
    EXPECT_EQ(list(device, "interfaces"), (std::vector<std::string>{"USB"}));

    responder_->addDevice("DEV77", "KT5IS", "USB", true, "USB", "In use by USB", "");
    answer = ask(client, "two", port_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(serials(*answer), (std::vector<std::string>{"DEV1234", "DEV77"}));

    responder_->removeDevice("DEV1234");
    responder_->setTcpPort(9123);
    answer = ask(client, "removed", port_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(serials(*answer), (std::vector<std::string>{"DEV77"}));
    EXPECT_EQ(server(*answer).get<int>("port"), 9123);
}

TEST_F(DiscoveryResponderTest, RefusedDatagramsGetNoAnswerAndDoNotStopTheResponder) {
    startResponder();
    UdpClient client;
    ASSERT_TRUE(ask(client, "ready", port_));

    // A request that would parse if it were cut at the receive buffer's size.
    std::string oversized = request("oversized");
    oversized.append(discoveryReceiveBufferSize + 1000 - oversized.size(), ' ');
    client.send(oversized, "127.0.0.1", port_);
    client.send(R"({"request": "qx-discovery-request", "version": 4, "id": "newer"})", "127.0.0.1",
                port_);
    client.send(std::string("\0\xff{[\"", 5), "127.0.0.1", port_);
    client.send("", "127.0.0.1", port_);
    client.send(std::string(3000, '[') + std::string(3000, ']'), "127.0.0.1", port_);

    // Requests are handled in order, so the first answer now must be the next one.
    client.send(request("after"), "127.0.0.1", port_);
    const auto answer = client.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(readJson(*answer).get<std::string>("id"), "after");
}

// Everything received is read as it comes, and junk costs no answer: a steady flood of it
// (thousands a second, far more than the socket's default queue holds in one pass) neither
// delays nor hides the requests of several clients. The flood never sends more than the
// responder's queue has room for, so that the kernel drops nothing: on a machine busy with
// other work the responder may take less than the flood offers, and the flood then waits for
// it (bench_discovery_junk_flood measures how much a responder takes). The responder's answer
// rate is measured on the test's clock, which moves 50 ms per round.
TEST_F(DiscoveryResponderTest, AJunkFloodHidesNoRequestOfSeveralSenders) {
    DiscoveryEnvironment environment = fakeEnvironment();
    environment.answerLimits = DiscoveryAnswerLimits{};
    startResponder(std::move(environment));
    UdpClient probe;
    ASSERT_TRUE(ask(probe, "ready", port_));
    const std::optional<UdpQueue> before = udpQueue(port_);
    ASSERT_TRUE(before) << "the responder's socket is not listed in /proc/net/udp";

    std::atomic<bool> flooding{true};
    std::atomic<bool> floodOver{false};
    std::atomic<unsigned> sent{0};
    std::thread flood([&] {
        UdpClient attacker("127.0.0.9");
        const std::string junk[] = {
            "not json at all",
            R"({"request": "something-else", "id": "x"})",
            R"({"request": "qx-discovery-request", "version": 3, "id": ")",
            std::string(200, '{'),
            R"(["qx-discovery-request"])",
            std::string(3000, 'x'),  // large ones fill the socket's queue sooner
        };
        // Up to 5,000 a second from one socket, some 250 in each 50 ms, while the queue holds
        // less than 128 KiB (the kernel's default queue is larger); they stop by themselves
        // after a minute.
        constexpr std::uint64_t kQueueRoom = 128u << 10;
        const auto until = std::chrono::steady_clock::now() + 60s;
        for (unsigned i = 0; flooding.load() && std::chrono::steady_clock::now() < until;) {
            const std::optional<UdpQueue> queue = udpQueue(port_);
            if (queue && queue->bytes < kQueueRoom) {
                for (int burst = 0; burst < 5; ++burst, ++i) {
                    attacker.send(junk[i % std::size(junk)], "127.0.0.1", port_);
                }
                sent = i;
            }
            std::this_thread::sleep_for(1ms);
        }
        floodOver = true;
    });

    // The requests come while the flood is in full swing, spread over it: 30 clients ask
    // once each, one every 20 ms or so, and the clock moves 50 ms with each.
    while (sent.load() < 2500 && !floodOver) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(sent.load(), 2500u) << "the responder took too little of the flood";
    std::vector<std::unique_ptr<UdpClient>> clients;
    std::set<std::string> waiting;
    const auto collect = [&] {
        for (auto& client : clients) {
            while (const auto answer = client->receive(0ms)) {
                waiting.erase(readJson(*answer).get<std::string>("id"));
            }
        }
    };
    for (int i = 10; i < 40; ++i) {
        const std::string address = "127.0.0." + std::to_string(i);
        clients.push_back(std::make_unique<UdpClient>(address.c_str()));
        clients.back()->send(request(address), "127.0.0.1", port_);
        waiting.insert(address);
        now_ += std::chrono::nanoseconds(50ms).count();
        std::this_thread::sleep_for(20ms);
        collect();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
        now_ += std::chrono::nanoseconds(50ms).count();
        std::this_thread::sleep_for(2ms);
        collect();
    }
    flooding = false;
    flood.join();
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " of 30 requests unanswered, first "
                                 << (waiting.empty() ? "" : *waiting.begin());
    const std::optional<UdpQueue> after = udpQueue(port_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->drops, before->drops) << "the flood overran the responder's queue";
}

// One sender, however many well-formed requests it sends, gets a few answers while the
// clock stands still; another sender is still answered, and time gives the first more.
TEST_F(DiscoveryResponderTest, ASingleSenderFloodingRequestsIsLimited) {
    DiscoveryEnvironment environment = fakeEnvironment();
    environment.answerLimits = DiscoveryAnswerLimits{};
    startResponder(std::move(environment));
    UdpClient other("127.0.0.3");
    ASSERT_TRUE(ask(other, "ready", port_));

    UdpClient flooder("127.0.0.2");
    for (int i = 0; i < 100; ++i) {
        flooder.send(request("flood" + std::to_string(i)), "127.0.0.1", port_);
    }
    // Handled in order: once the other sender is answered, the flood has been read.
    other.send(request("after"), "127.0.0.1", port_);
    const auto after = other.receive(5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(readJson(*after).get<std::string>("id"), "after");
    int answers = 0;
    while (flooder.receive(0ms)) {
        ++answers;
    }
    EXPECT_EQ(answers, 4);

    now_ += std::chrono::nanoseconds(500ms).count();
    for (int i = 0; i < 10; ++i) {
        flooder.send(request("later" + std::to_string(i)), "127.0.0.1", port_);
    }
    other.send(request("after2"), "127.0.0.1", port_);
    ASSERT_TRUE(other.receive(5s));
    answers = 0;
    while (flooder.receive(0ms)) {
        ++answers;
    }
    EXPECT_EQ(answers, 1);
}

// Well-formed requests from 100 rotating loopback addresses at 40 a second (on the test's
// clock, 50 ms a round), twice what the responder answers: once each address has asked, a
// client that asks once beside them is answered within a second, every time.
TEST_F(DiscoveryResponderTest, ARequestFromANewSenderIsAnsweredBesideAFloodOfManySenders) {
    DiscoveryEnvironment environment = fakeEnvironment();
    environment.answerLimits = DiscoveryAnswerLimits{};
    startResponder(std::move(environment));

    std::vector<std::unique_ptr<UdpClient>> senders;  // the flood first, then the clients
    constexpr int floodSenders = 100;
    for (int i = 1; i <= floodSenders; ++i) {
        senders.push_back(std::make_unique<UdpClient>(("127.0.1." + std::to_string(i)).c_str()));
    }
    ASSERT_TRUE(ask(*senders.front(), "ready", port_, "127.0.0.1"));

    // Each round the clock moves by 50 ms (one answer's worth), two flood requests go out,
    // and the round ends with the round's answer (or after a while without one).
    std::map<std::string, int> askedIn;  // client's id -> round
    std::map<std::string, int> answeredIn;
    int flooded = 0;
    const auto round = [&](int number) {
        now_ += std::chrono::nanoseconds(50ms).count();
        for (int i = 0; i < 2; ++i, ++flooded) {
            senders[static_cast<std::size_t>(flooded % floodSenders)]->send(
                request("flood" + std::to_string(flooded)), "127.0.0.1", port_);
        }
        std::vector<pollfd> polled;
        for (const auto& sender : senders) {
            polled.push_back({sender->fd(), POLLIN, 0});
        }
        bool answered = false;
        for (int waits = 0; waits < 2 && poll(polled.data(), polled.size(), answered ? 0 : 2000) > 0;
             ++waits) {
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if ((polled[i].revents & POLLIN) == 0) {
                    continue;
                }
                while (const auto answer = senders[i]->receive(0ms)) {
                    answered = true;
                    const std::string id = readJson(*answer).get<std::string>("id");
                    if (askedIn.count(id) != 0 && answeredIn.count(id) == 0) {
                        answeredIn[id] = number;
                    }
                }
            }
        }
    };

    int number = 0;
    while (number < 2 * floodSenders / 2) {  // every flood address asks twice first
        round(++number);
    }
    for (int client = 1; client <= 6; ++client) {
        senders.push_back(
            std::make_unique<UdpClient>(("127.0.2." + std::to_string(client)).c_str()));
        const std::string id = "client" + std::to_string(client);
        senders.back()->send(request(id), "127.0.0.1", port_);
        askedIn[id] = number;
        for (int i = 0; i < 25; ++i) {
            round(++number);
        }
    }
    for (const auto& [id, asked] : askedIn) {
        ASSERT_TRUE(answeredIn.count(id) != 0) << id << " unanswered";
        EXPECT_LE(answeredIn[id] - asked, 20) << id << " waited longer than a second";
    }
}

TEST_F(DiscoveryResponderTest, OpenListsEnumeratedAddressesEvenWhenAJoinFails) {
    setAddresses({"10.0.0.61", "not-an-address", "10.0.0.7"});
    startResponder(fakeEnvironment());
    UdpClient client;

    auto answer = ask(client, "closed", port_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(list(server(*answer), "addresses"), (std::vector<std::string>{"127.0.0.1"}));

    responder_->setOpen(true);
    answer = ask(client, "open", port_, "127.0.0.1",
                 [](const ptree& a) { return list(server(a), "addresses").size() == 3; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(list(server(*answer), "addresses"),
              (std::vector<std::string>{"10.0.0.61", "not-an-address", "10.0.0.7"}));

    responder_->setOpen(false);
    answer = ask(client, "closed-again", port_, "127.0.0.1", [](const ptree& a) {
        return list(server(a), "addresses") == std::vector<std::string>{"127.0.0.1"};
    });
    EXPECT_TRUE(answer);
}

TEST_F(DiscoveryResponderTest, AddressChangesAppearAtTheNextRefresh) {
    setAddresses({"10.0.0.1"});
    startResponder(fakeEnvironment());
    responder_->setOpen(true);
    UdpClient client;
    const auto addressesAre = [](std::vector<std::string> expected) {
        return [expected](const ptree& a) { return list(server(a), "addresses") == expected; };
    };
    ASSERT_TRUE(ask(client, "first", port_, "127.0.0.1", addressesAre({"10.0.0.1"})));

    setAddresses({"10.0.0.2", "10.0.0.1"});
    now_ += std::chrono::nanoseconds(29s).count();
    auto answer = ask(client, "early", port_);
    ASSERT_TRUE(answer);
    EXPECT_EQ(list(server(*answer), "addresses"), (std::vector<std::string>{"10.0.0.1"}));

    now_ += std::chrono::nanoseconds(1s).count();
    EXPECT_TRUE(
        ask(client, "refreshed", port_, "127.0.0.1", addressesAre({"10.0.0.2", "10.0.0.1"})));

    setAddresses({});
    now_ += std::chrono::nanoseconds(30s).count();
    EXPECT_TRUE(ask(client, "none", port_, "127.0.0.1", addressesAre({})));
}

TEST_F(DiscoveryResponderTest, RetriesWhileThePortIsTaken) {
    const std::uint16_t port = freeUdpPort();
    // Take the port without SO_REUSEADDR so that the responder's bind fails.
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in = socketAddress("127.0.0.1", port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    startResponder(fakeEnvironment(), port);
    std::this_thread::sleep_for(100ms);  // a few failed attempts
    EXPECT_FALSE(responder_->hasError());
    close(blocker);

    UdpClient client;
    EXPECT_TRUE(ask(client, "bound", port));
}

// Joins the multicast group inside a network namespace of its own with one veth pair, and
// answers a request sent to the group on the default port.
TEST_F(DiscoveryResponderTest, AnswersMulticastRequestsWhileOpen) {
    std::string skipReason;
    std::optional<ptree> closedAnswer;
    std::optional<ptree> openAnswer;
    std::optional<ptree> directAnswer;
    std::string firstClosedId;
    std::thread inNamespace([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skipReason = "network namespaces are not allowed here";
            return;
        }
        if (std::system("ip link set lo up && ip link add v0 type veth peer name v1 && "
                        "ip addr add 10.99.0.1/24 dev v0 && ip link set v0 up && "
                        "ip link set v1 up 2>/dev/null") != 0) {
            skipReason = "cannot set up a veth pair";
            return;
        }
        DiscoveryEnvironment environment = DiscoveryEnvironment::system();
        startResponder(environment, discoveryUdpPort);

        UdpClient client("10.99.0.1");
        const in_addr interface = socketAddress("10.99.0.1", 0).sin_addr;
        setsockopt(client.fd(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
        closedAnswer = ask(client, "closed", discoveryUdpPort, "127.0.0.1");
        // Closed: only loopback reaches the responder, so the second request is answered first.
        client.send(request("unreached"), "10.99.0.1", discoveryUdpPort);
        client.send(request("loopback"), "127.0.0.1", discoveryUdpPort);
        if (const auto first = client.receive(5s)) {
            firstClosedId = readJson(*first).get<std::string>("id");
        }
        responder_->setOpen(true);
        openAnswer = ask(client, "group", discoveryUdpPort, discoveryMulticastGroup);
        directAnswer = ask(client, "direct", discoveryUdpPort, "10.99.0.1");
        TearDown();
        responder_.reset();
    });
    inNamespace.join();
    if (!skipReason.empty()) {
        GTEST_SKIP() << skipReason;
    }
    ASSERT_TRUE(closedAnswer);
    EXPECT_EQ(list(server(*closedAnswer), "addresses"), (std::vector<std::string>{"127.0.0.1"}));
    ASSERT_TRUE(openAnswer);
    EXPECT_EQ(list(server(*openAnswer), "addresses"), (std::vector<std::string>{"10.99.0.1"}));
    EXPECT_EQ(firstClosedId, "loopback");
    EXPECT_TRUE(directAnswer);
}

}  // namespace
}  // namespace trlab
