// A flood of junk datagrams at the discovery responder and what it costs the requests of
// others: one socket sends `junk_per_s` datagrams a second (junk of the kinds a network may
// carry, a sixth of them 3,000 bytes long) for 3 s, without waiting for the responder; from
// half a second in, 30 clients on addresses of their own ask once each, one every 50 ms. The
// responder runs in this process on a free port, with its real clock and answer limits.
//
// Reported: answered (of the 30 requests, within 2 s after the flood), the answers' waits
// (answer_p50_ms, answer_max_ms), the datagrams the kernel dropped at the responder's socket
// for want of room (kernel_drops: they include requests when the responder falls behind),
// and the junk the responder took a second (taken_per_s: sent less dropped, over the flood).
//
// Run from a Release build:
//   ./bench_discovery_junk_flood --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/udp_queue.h"
#include "../support/wait_figures.h"
#include "discovery/discovery_responder.h"
#include "foundations/exception_carrier.h"

namespace {

using namespace trlab;
using namespace std::chrono_literals;

sockaddr_in socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

// A UDP socket bound to `address` (any port).
class UdpSocket {
  public:
    explicit UdpSocket(const std::string& address) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in in = socketAddress(address.c_str(), 0);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void send(const std::string& datagram, std::uint16_t port) const {
        const sockaddr_in to = socketAddress("127.0.0.1", port);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    // True when a datagram arrived (and was taken).
    bool received() const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 0) != 1) {
            return false;
        }
        char buffer[65536];
        return ::recv(fd_, buffer, sizeof buffer, 0) > 0;
    }

  private:
    int fd_;
};

std::string request(const std::string& id) {
    return R"({"request": "qx-discovery-request", "version": 3, "id": ")" + id + "\"}";
}

std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in = socketAddress("0.0.0.0", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    ::close(fd);
    return ntohs(in.sin_port);
}

void BM_JunkFloodBesideRequests(benchmark::State& state) {
    const auto perSecond = static_cast<unsigned>(state.range(0));
    exception::ExceptionCarrier carrier;
    const std::uint16_t port = freeUdpPort();
    DiscoveryResponder responder(carrier, port, "dataserver", 8005, 1);
    responder.start();
    // Ready once it answers.
    {
        UdpSocket probe("127.0.0.1");
        bool ready = false;
        for (int i = 0; i < 500 && !ready; ++i) {
            probe.send(request("ready"), port);
            std::this_thread::sleep_for(10ms);
            ready = probe.received();
        }
        if (!ready) {
            state.SkipWithError("the responder did not answer");
            responder.stop();
            return;
        }
    }

    const std::string junk[] = {
        "not json at all",
        R"({"request": "something-else", "id": "x"})",
        R"({"request": "qx-discovery-request", "version": 3, "id": ")",
        std::string(200, '{'),
        R"(["qx-discovery-request"])",
        std::string(3000, 'x'),
    };
    std::size_t answered = 0;
    std::vector<double> waits;
    double drops = 0;
    double takenPerSecond = 0;
    for (auto _ : state) {
        const auto before = udp::udpQueue(port);
        std::atomic<unsigned> sent{0};
        const auto start = std::chrono::steady_clock::now();
        std::thread flood([&] {
            UdpSocket attacker("127.0.0.9");
            // In steps of 1 ms: as many as the rate asks for by then.
            unsigned i = 0;
            for (auto now = start; now < start + 3s; now = std::chrono::steady_clock::now()) {
                const auto due = static_cast<unsigned>(
                    std::chrono::duration<double>(now - start).count() * perSecond);
                for (; i < due; ++i) {
                    attacker.send(junk[i % std::size(junk)], port);
                }
                sent = i;
                std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(500ms);
        std::vector<std::unique_ptr<UdpSocket>> clients;
        std::map<std::size_t, std::chrono::steady_clock::time_point> asked;
        const auto collect = [&] {
            for (auto it = asked.begin(); it != asked.end();) {
                if (clients[it->first]->received()) {
                    waits.push_back(bench::millis(it->second));
                    ++answered;
                    it = asked.erase(it);
                } else {
                    ++it;
                }
            }
        };
        for (std::size_t c = 0; c < 30; ++c) {
            const std::string address = "127.0.0." + std::to_string(10 + c);
            clients.push_back(std::make_unique<UdpSocket>(address));
            clients.back()->send(request(address), port);
            asked[c] = std::chrono::steady_clock::now();
            for (const auto next = std::chrono::steady_clock::now() + 50ms;
                 std::chrono::steady_clock::now() < next;) {
                collect();
                std::this_thread::sleep_for(1ms);
            }
        }
        flood.join();
        const double floodSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto until = std::chrono::steady_clock::now() + 2s;
             !asked.empty() && std::chrono::steady_clock::now() < until;) {
            collect();
            std::this_thread::sleep_for(1ms);
        }
        const auto after = udp::udpQueue(port);
        if (before && after) {
            drops = static_cast<double>(after->drops - before->drops);
        }
        takenPerSecond = (sent.load() - drops) / floodSeconds;
        state.SetIterationTime(floodSeconds);
    }
    responder.stop();
    while (!responder.isFinished()) {
        std::this_thread::sleep_for(1ms);
    }
    const bench::Percentiles w = bench::percentiles(waits);
    state.counters["junk_per_s"] = perSecond;
    state.counters["answered"] = static_cast<double>(answered);
    state.counters["answer_p50_ms"] = w.median;
    state.counters["answer_max_ms"] = w.max;
    state.counters["kernel_drops"] = drops;
    state.counters["taken_per_s"] = takenPerSecond;
}

BENCHMARK(BM_JunkFloodBesideRequests)
    ->ArgNames({"junk_per_s"})
    ->Args({5000})
    ->Args({20000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
