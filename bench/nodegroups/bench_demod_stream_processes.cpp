// The demodulator sample stream through real processes: veRodoveSim streams demodulator 0 at
// a set rate, veRodove forwards it to TCP clients on this machine, and each client counts the
// samples it gets and the samples missing from the gaps between time stamps. Reported per
// configuration and rate: samples/s of the slowest client, samples lost over all clients, and
// the CPU use in cores (from /proc) of the server and of this program's clients. Configurations: 1
// binary subscriber; 10 binary and 10 ASCII subscribers. The highest rate with lost = 0 is the
// zero-loss rate.
//
// Run from a Release build (the listener accepts one client about every 2 s, so connecting
// the 21 clients takes some 40 s):
//   ./bench_demod_stream_processes --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/demod_stream_client.h"
#include "../../tests/e2e/e2e_process.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;

constexpr const char* kSample = "/dev4420/demods/0/sample";
constexpr auto kWarmUp = std::chrono::milliseconds(700);
constexpr auto kWindow = std::chrono::seconds(3);

// CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) {
        fields >> skip;
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One subscribed client on its own thread, counting samples and gaps all the time.
struct Client {
    int socket = -1;
    bool binary = true;
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t>* period = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;

    void run() {
        BinarySampleReader binaryReader(socket);
        AsciiSampleReader asciiReader(socket);
        std::vector<QXDemodSample> got;
        std::uint64_t last = 0;
        while (!stop) {
            got.clear();
            const bool open = binary ? binaryReader.read(got, std::chrono::milliseconds(20))
                                     : asciiReader.read(got, std::chrono::milliseconds(20));
            const std::uint64_t p = period->load();
            for (const QXDemodSample& s : got) {
                const std::uint64_t step = s.timeStamp - last;
                if (last != 0 && step * 2 >= p * 3 && step < p * 1000000) {
                    lost += (step + p / 2) / p - 1;
                }
                last = s.timeStamp;
            }
            samples += got.size();
            if (!open) {
                return;
            }
        }
    }
};

struct Rig {
    TestFolder folder;
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> server;
    std::uint16_t port = 0;
    int control = -1;
    std::vector<std::unique_ptr<Client>> clients;  // 10 binary, then 10 ASCII
    std::atomic<std::uint64_t> period{114};
    bool ready = false;

    Rig() {
        const auto controlSocket = folder.path / "sim.ctl";
        sim = std::make_unique<Process>(
            VERODOVE_SIM_PATH,
            std::vector<std::string>{"--serial", "4420", "--control", controlSocket.string()},
            folder, "sim");
        waitFor([&]() { return std::filesystem::exists(controlSocket); });
        port = freePort();
        server = std::make_unique<Process>(VERODOVE_SERVER_PATH,
                                           std::vector<std::string>{"--port", std::to_string(port)},
                                           folder, "server");
        control = connect();
        ready = control >= 0 && waitFor([&]() {
                    std::string received;
                    sendText(control, "ls /\n");
                    readUntil(control, "\n", received, std::chrono::milliseconds(500));
                    return received.find("DEV4420") != std::string::npos;
                });
        for (int i = 0; ready && i < 20; ++i) {
            auto client = std::make_unique<Client>();
            client->socket = connect();
            client->binary = i < 10;
            client->period = &period;
            if (client->socket < 0) {
                ready = false;
                break;
            }
            if (client->binary) {
                sendText(client->socket, "proto bin\n");
                std::string hello;
                readBytes(client->socket, 18, hello);
            }
            clients.push_back(std::move(client));
        }
        for (auto& c : clients) {
            c->thread = std::thread([client = c.get()] { client->run(); });
        }
    }
    ~Rig() {
        setDivider(0xFFFFFF);
        for (auto& c : clients) {
            c->stop = true;
            c->thread.join();
            ::close(c->socket);
        }
        if (control >= 0) {
            ::close(control);
        }
        if (server) {
            server->signal(SIGTERM);
            server->waitExit();
        }
    }

    int connect() {
        const int s = connectWhenListening(port, *server);
        if (s >= 0) {
            std::string greeting;
            readUntil(s, "\r\n", greeting);
        }
        return s;
    }

    void setDivider(std::uint32_t divider) {
        const double rate = divider == 0xFFFFFF ? 0.0 : 210e6 / (114.0 * divider);
        char line[96];
        std::snprintf(line, sizeof line, "/dev4420/demods/0/rate %.17g\n", rate);
        sendText(control, line);
        std::string echo;
        readUntil(control, "\n", echo, std::chrono::seconds(5));
        if (divider != 0xFFFFFF) {
            period = 114ull * divider;
        }
    }

    void subscribe(std::size_t binaryCount, std::size_t asciiCount) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = *clients[i];
            const bool on = c.binary ? i < binaryCount : i - 10 < asciiCount;
            if (c.binary) {
                sendText(c.socket, binaryRequest(on ? 11 : 13, 1, pathArgument(kSample)));
            } else {
                sendText(c.socket, std::string(on ? "subs " : "unsubs ") + kSample + "\n");
            }
        }
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

void BM_DemodStreamProcesses(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const auto binaryCount = static_cast<std::size_t>(state.range(0));
    const auto asciiCount = static_cast<std::size_t>(state.range(1));
    const auto divider = static_cast<std::uint32_t>(state.range(2));
    r.subscribe(binaryCount, asciiCount);
    for (auto _ : state) {
        r.setDivider(divider);
        std::this_thread::sleep_for(kWarmUp);
        std::vector<std::uint64_t> samples0, lost0;
        for (auto& c : r.clients) {
            samples0.push_back(c->samples);
            lost0.push_back(c->lost);
        }
        const double cpu0 = cpuSeconds(r.server->pid());
        const double clientCpu0 = cpuSeconds(::getpid());
        const auto start = Clock::now();
        std::this_thread::sleep_for(kWindow);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = (cpuSeconds(r.server->pid()) - cpu0) / seconds;
        const double clientCpu = (cpuSeconds(::getpid()) - clientCpu0) / seconds;
        std::uint64_t fewest = ~0ull;
        std::uint64_t lost = 0;
        for (std::size_t i = 0; i < r.clients.size(); ++i) {
            const bool on = i < 10 ? i < binaryCount : i - 10 < asciiCount;
            if (on) {
                fewest = std::min<std::uint64_t>(fewest, r.clients[i]->samples - samples0[i]);
                lost += r.clients[i]->lost - lost0[i];
            }
        }
        state.SetIterationTime(seconds);
        state.counters["set_Sa/s"] = 210e6 / (114.0 * divider);
        state.counters["client_Sa/s"] = static_cast<double>(fewest) / seconds;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["server_cores"] = cpu;
        state.counters["client_cores"] = clientCpu;
        r.setDivider(0xFFFFFF);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    r.subscribe(0, 0);
}

void dividers(benchmark::internal::Benchmark* b, int binaryCount, int asciiCount) {
    for (int d : {1, 2, 4, 8, 16}) {
        b->Args({binaryCount, asciiCount, d});
    }
}

BENCHMARK(BM_DemodStreamProcesses)
    ->ArgNames({"binary", "ascii", "divider"})
    ->Apply([](benchmark::internal::Benchmark* b) {
        dividers(b, 1, 0);
        dividers(b, 10, 10);
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
