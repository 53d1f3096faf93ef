// The demodulator sample stream through real processes: veRodoveSim streams demodulator 0 at
// a set rate, veRodove forwards it to TCP clients on this machine, and each client counts the
// samples it gets and the samples missing from the gaps between time stamps. Reported per
// configuration and rate: samples/s of the slowest client, samples lost over all clients, the
// CPU use in cores (from /proc) of the server and of this program's clients, and the server's
// log lines of the window that tell where samples went: stream blocks the device loop could
// not hand on ("Can't handle data"), failed text conversions ("Error in conversion"), session
// drop warnings (one per 1000 dropped blocks) and the simulated instrument's own drops
// (dev_drop: samples the host took too late for the device to keep). Configurations: 1 binary
// subscriber; 10 binary and 10 ASCII subscribers. The highest rate with lost = 0 is the
// zero-loss rate.
//
// Options (before the benchmark library's own):
//   --busy=N     runs N processes that spin on a core each beside the server while a
//                configuration is measured (a lab computer busy with other programs)
//   --window=S   measures S seconds per configuration (default 3)
//   --warmup=S   lets the stream run S seconds at the new rate before the window starts
//                (default 0.7); a longer warm-up leaves out the first seconds of a stream,
//                while the server's buffers are first touched, and measures the steady state
// The clients, like the simulated instrument, run at the highest priority the system grants:
// on a loaded machine a starved client would lose samples that the server handed on. Run as
// root for that, or the figures under --busy measure the clients too.
// The environment variable VERODOVE_BENCH_SERVER names another veRodove to measure (a
// baseline built from another revision).
//
// Run from a Release build (the client connections take a few seconds):
//   ./bench_demod_stream_processes --benchmark_counters_tabular=true
//   ./bench_demod_stream_processes --busy=8 --window=10 --benchmark_filter='binary:1/ascii:0/divider:1/'
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/demod_stream_client.h"
#include "platform/thread_priority.h"
#include "../../tests/e2e/e2e_process.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;

constexpr const char* kSample = "/dev4420/demods/0/sample";
// Set from the command line in main.
int busyProcesses = 0;
std::chrono::milliseconds warmUp{700};
std::chrono::milliseconds window = std::chrono::seconds(3);

// N processes that keep a core busy each, from construction to destruction. They are
// spawned, not forked: a forked child would share this program's memory copy-on-write, and
// every page a client then wrote would cost it a fault (a copy) for as long as the child lived.
class BusyProcesses {
  public:
    explicit BusyProcesses(int count) {
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                              const_cast<char*>("while :; do :; done"), nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
                pids_.push_back(pid);
            }
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    ~BusyProcesses() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (pid_t pid : pids_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

// How often `text` occurs in `log` from `from` on.
std::size_t occurrences(const std::string& log, const std::string& text, std::size_t from) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text, from); at != std::string::npos;
         at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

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
    std::atomic<std::uint64_t> replies{0};  // binary subscribe and unsubscribe replies
    std::atomic<std::uint64_t>* period = nullptr;
    std::atomic<bool> stop{false};
    std::thread thread;

    void run() {
        BinarySampleReader binaryReader(socket);
        AsciiSampleReader asciiReader(socket);
        std::vector<QXDemodSample> got;
        // The buffers of the largest read (16 MiB and what was left of the last), taken and
        // touched before any stream runs: growing them while a stream starts made the clients
        // take a gigabyte of page faults at the top priority and starve the server's sessions.
        constexpr std::size_t kLargestRead = (16u << 20) + (1u << 20);
        if (binary) {
            binaryReader.reserve(kLargestRead);
        } else {
            asciiReader.reserve(kLargestRead);
        }
        got.resize(kLargestRead / 60);  // a sample takes at least 64 bytes, or 60 as text
        got.clear();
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
            for (const std::string& message : binaryReader.others) {
                const std::uint16_t type = le<std::uint16_t>(message, 0);
                if (type == 12 || type == 14) {
                    ++replies;
                }
            }
            binaryReader.others.clear();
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
    std::string controlText;  // received on the control connection, not yet looked at
    std::string lastAnswer;   // the last line looked at

    Rig() {
        const auto controlSocket = folder.path / "sim.ctl";
        // The simulated instrument stands in for hardware, which the computer's load does not
        // slow down: it runs at the highest priority the system grants (nice runs it
        // unchanged when it may not raise it).
        sim = std::make_unique<Process>(
            "/usr/bin/nice",
            std::vector<std::string>{"-n", "-20", VERODOVE_SIM_PATH, "--serial", "4420",
                                     "--control", controlSocket.string()},
            folder, "sim");
        waitFor([&]() { return std::filesystem::exists(controlSocket); });
        port = freePort();
        // VERODOVE_BENCH_SERVER names another server build to measure (a baseline).
        const char* other = std::getenv("VERODOVE_BENCH_SERVER");
        server = std::make_unique<Process>(other != nullptr ? other : VERODOVE_SERVER_PATH,
                                           std::vector<std::string>{"--port", std::to_string(port)},
                                           folder, "server");
        control = connect();
        // The instrument's nodes exist once the server announces it on /QX/TREES (it shows
        // in "ls /" earlier, while its node groups are still being built).
        if (control >= 0) {
            sendText(control, "subs /qx/trees\n");
            std::string events;
            ready = readUntil(control, "/QX/TREES: add DEV4420\r\n", events,
                              std::chrono::seconds(60));
            sendText(control, "unsubs /qx/trees\n");
        }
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
            c->thread = std::thread([client = c.get()] {
                // A client stands for a lab's reading program, which the busy processes
                // must not starve: the benchmark measures the server.
                platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
                client->run();
            });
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

    // True when the server echoed the new rate.
    bool setDivider(std::uint32_t divider) {
        const double rate = divider == 0xFFFFFF ? 0.0 : 210e6 / (114.0 * divider);
        char line[96];
        std::snprintf(line, sizeof line, "/dev4420/demods/0/rate %.17g\n", rate);
        sendText(control, line);
        // Lines left from an earlier answer that came late are skipped.
        const std::string prefix = "/DEV4420/DEMODS/0/RATE: ";
        bool answered = false;
        for (;;) {
            const std::size_t end = controlText.find('\n');
            if (end == std::string::npos) {
                if (!readUntil(control, "\n", controlText, std::chrono::seconds(10))) {
                    break;
                }
                continue;
            }
            lastAnswer = controlText.substr(0, end);
            controlText.erase(0, end + 1);
            if (lastAnswer.rfind(prefix, 0) == 0) {
                answered = divider == 0xFFFFFF ||
                           std::abs(std::strtod(lastAnswer.c_str() + prefix.size(), nullptr) -
                                    rate) <= 1e-6 * rate + 0.01;
                if (answered) {
                    break;
                }
            } else {
                break;  // an error
            }
        }
        if (divider != 0xFFFFFF) {
            period = 114ull * divider;
        }
        return answered;
    }

    // True when every binary client got the reply to its request.
    bool subscribe(std::size_t binaryCount, std::size_t asciiCount) {
        std::vector<std::uint64_t> before;
        for (auto& c : clients) {
            before.push_back(c->replies);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = *clients[i];
            const bool on = c.binary ? i < binaryCount : i - 10 < asciiCount;
            if (c.binary) {
                sendText(c.socket, binaryRequest(on ? 11 : 13, 1, pathArgument(kSample)));
            } else {
                sendText(c.socket, std::string(on ? "subs " : "unsubs ") + kSample + "\n");
            }
        }
        return waitFor(
            [&]() {
                for (std::size_t i = 0; i < clients.size(); ++i) {
                    if (clients[i]->binary && clients[i]->replies == before[i]) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(10));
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
    if (!r.subscribe(binaryCount, asciiCount)) {
        state.SkipWithError("a binary client got no reply to its subscription");
        return;
    }
    for (auto _ : state) {
        BusyProcesses busy(busyProcesses);
        if (!r.setDivider(divider)) {
            state.SkipWithError(("the server did not echo the rate: " + r.lastAnswer).c_str());
            break;
        }
        std::this_thread::sleep_for(warmUp);
        std::vector<std::uint64_t> samples0, lost0;
        for (auto& c : r.clients) {
            samples0.push_back(c->samples);
            lost0.push_back(c->lost);
        }
        const double cpu0 = cpuSeconds(r.server->pid());
        const double clientCpu0 = cpuSeconds(::getpid());
        const std::size_t logFrom = r.server->log().size();
        const std::size_t simLogFrom = r.sim->log().size();
        const auto start = Clock::now();
        std::this_thread::sleep_for(window);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = (cpuSeconds(r.server->pid()) - cpu0) / seconds;
        const double clientCpu = (cpuSeconds(::getpid()) - clientCpu0) / seconds;
        std::uint64_t fewest = ~0ull;
        std::uint64_t fewestBinary = ~0ull;
        std::uint64_t fewestAscii = ~0ull;
        std::uint64_t lost = 0;
        for (std::size_t i = 0; i < r.clients.size(); ++i) {
            const bool on = i < 10 ? i < binaryCount : i - 10 < asciiCount;
            if (on) {
                const std::uint64_t got = r.clients[i]->samples - samples0[i];
                fewest = std::min(fewest, got);
                std::uint64_t& kind = i < 10 ? fewestBinary : fewestAscii;
                kind = std::min(kind, got);
                lost += r.clients[i]->lost - lost0[i];
            }
        }
        if (binaryCount > 0 && asciiCount > 0) {
            state.counters["binary_Sa/s"] = static_cast<double>(fewestBinary) / seconds;
            state.counters["ascii_Sa/s"] = static_cast<double>(fewestAscii) / seconds;
        }
        state.SetIterationTime(seconds);
        state.counters["set_Sa/s"] = 210e6 / (114.0 * divider);
        state.counters["client_Sa/s"] = static_cast<double>(fewest) / seconds;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["server_cores"] = cpu;
        state.counters["client_cores"] = clientCpu;
        const std::string log = r.server->log();
        state.counters["refused"] = static_cast<double>(occurrences(log, "Can't handle data", logFrom));
        state.counters["conv_err"] =
            static_cast<double>(occurrences(log, "Error in conversion", logFrom));
        state.counters["drop_warn"] =
            static_cast<double>(occurrences(log, "Session overflow", logFrom));
        state.counters["dev_drop"] = static_cast<double>(
            occurrences(r.sim->log(), "demodulator samples dropped", simLogFrom));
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

int main(int argc, char** argv) {
    // Takes this program's own options out before the benchmark library sees the rest.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--busy=", 7) == 0) {
            busyProcesses = std::atoi(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--window=", 9) == 0) {
            window = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::atof(argv[i] + 9) * 1000.0));
        } else if (std::strncmp(argv[i], "--warmup=", 9) == 0) {
            warmUp = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::atof(argv[i] + 9) * 1000.0));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
