// The demodulator sample stream through real processes: veRodoveSim streams demodulator 0 at
// a set rate, veRodove forwards it to TCP clients on this machine, and each client counts the
// samples it gets and the samples missing from the gaps between time stamps. Reported per
// configuration and rate: samples/s of the slowest client, samples lost over all clients, the
// CPU use in cores (from /proc) of the server and of this program's clients, and the server's
// log lines of the window that tell where samples went: stream blocks the device loop could
// not hand on ("Can't handle data"), failed text conversions ("Error in conversion"), session
// lines of lost stream data (drop_warn: the first loss, then one sum for all sessions every
// 5 s) and the simulated instrument's own drops
// (dev_drop: samples the host took too late for the device to keep). Configurations: 1 binary
// subscriber; 10 binary and 10 ASCII subscribers. The highest rate with lost = 0 is the
// zero-loss rate.
//
// BM_DemodStreamSlowNeighbours: one binary client reads the full rate as fast as it can while
// five clients set and get a node of the same instrument (round trips: rt_p50_ms, rt_p99_ms,
// rt_max_ms) and slow clients read the same stream (16 KiB receive buffers unless said
// otherwise): at 10 kB/s, 100 kB/s or 1 MB/s; in 100 ms bursts between pauses of 0.3, 0.6 or
// 1 s; four of these at once;
// eight at 1 MB/s; sixteen at 200 kB/s; one that takes 60 % of the stream (reads_60pct: the
// stream must not wait for it); one that never reads; sixteen that never read with 4 MiB
// receive buffers (as client programs ask for them; never_read_4MiB), also with the fast reader
// subscribing only after they have held the stream for 3 s (never_read_4MiB/late:
// late_share, the share of the stream's samples it got in the window, must be at least 0.9).
// two_streams/...: demodulator 1 streams at the full rate too, with
// nobody or a 1 MB/s reader on it; reads_1MBps_bursts_600ms: a 1 MB/s reader and a bursty one
// (600 ms pauses) together, also with demodulator 1 streaming beside them and nobody on it
// (/idle_stream); pauses_20s: one that reads 100 ms and then pauses 20 s; pauses_500ms_every_3s:
// one that reads as fast as it can for 2.5 s and then pauses 0.5 s, with the system's receive
// buffer (a reader that lags now and then; run it with --window=40 at the default budget, and
// faults, the server's page faults in the window, beside rt_p99_ms and lost);
// two_streams/tiny_window_2KB: a reader of demodulator 1 with a 2 KB receive window that reads
// as fast as it can; churn/resubscribes_every_1s: a client that unsubscribes from the whole
// instrument and subscribes again every second, reading what comes; churn/ten_non_stop: ten
// doing so without pause (churn_rounds: their pairs in the window); idle_300: three hundred
// clients that connect, are greeted and send nothing (a reader beside hundreds of idle
// sessions; run it with --budget=16 and on two cores, taskset -c 0,1). The names ending in
// /460kSa run the stream at a quarter of the full rate, /230kSa at an eighth (none is the
// control). Besides the fast
// reader's loss (lost) it reports its data's delay (delay_p99_ms, delay_max_ms: how much later a
// sample arrived against its instrument time stamp than the promptest sample of the window, so the
// clocks' offset cancels), the growth of the server's peak resident memory from before the slow
// clients connect to the window's end (peak_MiB, sampled every 50 ms), the neighbours whose
// connection ended (slow_closed) and the server's log lines of a cut instrument transfer
// ("Incorrect packet count", "Message skipped", "Too long package length"), bring-ups of the
// instrument ("Got QXSerial") and the simulated instrument's dropped samples (dev_drop_Sa);
// and where the server's time went: its CPU (server_cpu), its dispatcher thread's
// (dispatcher_cpu) and its memory keeper's (keeper_cpu), in cores, and its page faults
// (faults in the window, faults/s).
// What a slow reader must not cost the fast one: any sample, or a delay p99 above 250 ms.
//
// Options (before the benchmark library's own):
//   --busy=N     runs N processes that spin on a core each beside the server while a
//                configuration is measured (a lab computer busy with other programs)
//   --window=S   measures S seconds per configuration (default 3)
//   --warmup=S   lets the stream run S seconds at the new rate before the window starts
//                (default 0.7); a longer warm-up leaves out the first seconds of a stream,
//                while the server's buffers are first touched, and measures the steady state
//   --budget=M   starts the server with a session memory budget of M MiB
//                (VERODOVE_SESSION_MEMORY; 16 is the smallest)
// The clients, like the simulated instrument, run at the highest priority the system grants:
// on a loaded machine a starved client would lose samples that the server handed on. Run as
// root for that, or the figures under --busy measure the clients too.
// The environment variable VERODOVE_BENCH_SERVER names another veRodove to measure (a
// baseline built from another revision).
//
// The stream path's cost, server_ms/MB (server CPU per megabyte of samples handed on; its
// parts by thread: device_ms/MB, usb_ms/MB, dispatcher_ms/MB, sessions_ms/MB, keeper_ms/MB), as
// measured on an 8-core machine with nothing else running, Release build: 1 binary
// subscriber at the full rate about 2.4-2.8, 10 binary subscribers at 921 kSa/s about
// 0.75-0.9, with nothing lost. A figure more than a quarter above these, side by side with
// the last release on the same machine, is a regression of the sessions' or the dispatcher's
// write path.
//
// Run from a Release build (the client connections take a few seconds):
//   ./bench_demod_stream_processes --benchmark_counters_tabular=true
//   ./bench_demod_stream_processes --busy=8 --window=10
//   --benchmark_filter='binary:1/ascii:0/divider:1/'
//   ./bench_demod_stream_processes --window=10 --benchmark_filter=SlowNeighbours
//   ./bench_demod_stream_processes --window=10 --budget=16
//   --benchmark_filter='SlowNeighbours/sixteen_200kBps'
//   ./bench_demod_stream_processes --window=5 --budget=16
//   --benchmark_filter='SlowNeighbours/(reads_60pct|never_read_4MiB)'
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/demod_stream_client.h"
#include "../../tests/e2e/e2e_process.h"
#include "../support/busy_processes.h"
#include "../support/instrument_server.h"
#include "../support/run_benchmarks.h"
#include "platform/thread_priority.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;

constexpr const char* kSample = "/dev4420/demods/0/sample";
// Set from the command line in main.
int busyProcesses = 0;
int budgetMiB = 0;  // the server's session memory budget; 0: the server's default
std::chrono::milliseconds warmUp{700};
std::chrono::milliseconds window = std::chrono::seconds(3);
// How long the neighbours hold the stream before a late reader subscribes (the warm-up when
// longer).
constexpr std::chrono::milliseconds kLateAfter{3000};

// How often `text` occurs in `log` from `from` on.
std::size_t occurrences(const std::string& log, const std::string& text, std::size_t from) {
    std::size_t count = 0;
    for (std::size_t at = log.find(text, from); at != std::string::npos;
         at = log.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

// The sum of the numbers that stand right before `text` in `log` from `from` on.
std::uint64_t countsBefore(const std::string& log, const std::string& text, std::size_t from) {
    std::uint64_t sum = 0;
    for (std::size_t at = log.find(text, from); at != std::string::npos;
         at = log.find(text, at + text.size())) {
        std::size_t digits = at;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(log[digits - 1])) != 0) {
            --digits;
        }
        if (digits < at) {
            sum += std::strtoull(log.c_str() + digits, nullptr, 10);
        }
    }
    return sum;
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

// CPU time so far, in seconds, of the threads of a process whose name starts with `name`.
double threadCpuSeconds(pid_t pid, const std::string& name) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    double sum = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(task, error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName.rfind(name, 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty()) {
            continue;
        }
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) {
            fields >> skip;
        }
        double user = 0;
        double system = 0;
        fields >> user >> system;
        sum += (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return sum;
}

// Page faults of a process so far (minor and major).
std::uint64_t pageFaults(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 10; ++i) {
        fields >> skip;
    }
    std::uint64_t minor = 0;
    std::uint64_t childMinor = 0;
    std::uint64_t major = 0;
    fields >> minor >> childMinor >> major;
    return minor + major;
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
    // Set before the client subscribes again: the gap since its last sample is no loss.
    std::atomic<bool> resubscribing{false};
    std::thread thread;
    // While set, every read's arrival time and the time stamps of its first and last sample
    // are kept (one entry per read, so the reader loop stays cheap): delays().
    std::atomic<bool> timing{false};

    struct Arrival {
        std::int64_t at;  // steady clock, ns
        std::uint64_t first;
        std::uint64_t last;
        std::size_t count;
    };

    void startTiming() {
        std::lock_guard guard(arrivalsLock);
        arrivals.clear();
        timing = true;
    }

    // The delays of the samples that arrived since startTiming, in milliseconds, each against
    // the smallest (arrival - time stamp) seen: the clocks' offset cancels, what is left is how
    // much later than the promptest sample a sample came. p99 and maximum; each sample counts.
    std::pair<double, double> stopTiming() {
        timing = false;
        std::vector<Arrival> taken;
        {
            std::lock_guard guard(arrivalsLock);
            taken.swap(arrivals);
        }
        constexpr double kNsPerTick = 1e9 / 210e6;
        const auto offset = [&](std::int64_t at, std::uint64_t stamp) {
            return static_cast<double>(at) - static_cast<double>(stamp) * kNsPerTick;
        };
        double least = 0;
        std::uint64_t total = 0;
        for (const Arrival& a : taken) {
            const double o = offset(a.at, a.last);
            least = total == 0 ? o : std::min(least, o);
            total += a.count;
        }
        if (total == 0) {
            return {0.0, 0.0};
        }
        // 0.1 ms bins; the samples of one read lie evenly between its first and last stamp.
        constexpr double kBinNs = 1e5;
        std::vector<std::uint64_t> bins;
        for (const Arrival& a : taken) {
            const double step =
                a.count > 1 ? static_cast<double>(a.last - a.first) / (a.count - 1) : 0.0;
            for (std::size_t i = 0; i < a.count; ++i) {
                const double stamp = static_cast<double>(a.first) + step * i;
                const double delay = static_cast<double>(a.at) - stamp * kNsPerTick - least;
                const auto bin = static_cast<std::size_t>(std::max(0.0, delay) / kBinNs);
                if (bin >= bins.size()) {
                    bins.resize(bin + 1);
                }
                ++bins[bin];
            }
        }
        const auto p99Rank = static_cast<std::uint64_t>(std::ceil(0.99 * total));
        std::uint64_t seen = 0;
        double p99 = 0;
        for (std::size_t b = 0; b < bins.size(); ++b) {
            seen += bins[b];
            if (seen >= p99Rank) {
                p99 = (b + 1) * kBinNs / 1e6;
                break;
            }
        }
        return {p99, bins.size() * kBinNs / 1e6};
    }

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
            if (resubscribing.exchange(false)) {
                last = 0;
            }
            for (const QXDemodSample& s : got) {
                const std::uint64_t step = s.timeStamp - last;
                if (last != 0 && step * 2 >= p * 3 && step < p * 1000000) {
                    lost += (step + p / 2) / p - 1;
                }
                last = s.timeStamp;
            }
            samples += got.size();
            if (!got.empty() && timing.load(std::memory_order_relaxed)) {
                const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now().time_since_epoch())
                                            .count();
                std::lock_guard guard(arrivalsLock);
                arrivals.push_back(
                    Arrival{at, got.front().timeStamp, got.back().timeStamp, got.size()});
            }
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

  private:
    std::mutex arrivalsLock;
    std::vector<Arrival> arrivals;
};

struct Rig : bench::InstrumentServer {
    int control = -1;
    std::vector<std::unique_ptr<Client>> clients;  // 10 binary, then 10 ASCII
    std::atomic<std::uint64_t> period{114};
    std::string controlText;  // received on the control connection, not yet looked at
    std::string lastAnswer;   // the last line looked at

    Rig()
        : InstrumentServer("4420", 1,
                           budgetMiB > 0 ? std::vector<std::string>{"VERODOVE_SESSION_MEMORY=" +
                                                                    std::to_string(budgetMiB)}
                                         : std::vector<std::string>{}) {
        control = ready ? connect() : -1;
        ready = control >= 0;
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
        setDivider(0xFFFFFF, 1);
        for (auto& c : clients) {
            c->stop = true;
            c->thread.join();
            ::close(c->socket);
        }
        if (control >= 0) {
            ::close(control);
        }
    }

    // True when the server echoed the new rate of demodulator `demod` (the clients count the
    // samples of demodulator 0).
    bool setDivider(std::uint32_t divider, int demod = 0) {
        const double rate = divider == 0xFFFFFF ? 0.0 : 210e6 / (114.0 * divider);
        char line[96];
        std::snprintf(line, sizeof line, "/dev4420/demods/%d/rate %.17g\n", demod, rate);
        sendText(control, line);
        // Lines left from an earlier answer that came late are skipped.
        const std::string prefix = "/DEV4420/DEMODS/" + std::to_string(demod) + "/RATE: ";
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
        if (divider != 0xFFFFFF && demod == 0) {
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

// The server's threads on the stream's path, by the name they start with, and the counter of
// their CPU per megabyte handed on.
struct StreamThread {
    const char* name;
    const char* counter;
};
constexpr std::array<StreamThread, 5> kStreamThreads{{{"DeviceEnc", "device_ms/MB"},
                                                      {"UsbIo", "usb_ms/MB"},
                                                      {"Dispatcher", "dispatcher_ms/MB"},
                                                      {"Session", "sessions_ms/MB"},
                                                      {"MemoryKeeper", "keeper_ms/MB"}}};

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
        bench::BusyProcesses busy(busyProcesses);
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
        std::array<double, kStreamThreads.size()> threadCpu0{};
        for (std::size_t t = 0; t < kStreamThreads.size(); ++t) {
            threadCpu0[t] = threadCpuSeconds(r.server->pid(), kStreamThreads[t].name);
        }
        const double clientCpu0 = cpuSeconds(::getpid());
        const std::size_t logFrom = r.server->log().size();
        const std::size_t simLogFrom = r.sim->log().size();
        const auto start = Clock::now();
        std::this_thread::sleep_for(window);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = (cpuSeconds(r.server->pid()) - cpu0) / seconds;
        std::array<double, kStreamThreads.size()> threadCpu{};
        for (std::size_t t = 0; t < kStreamThreads.size(); ++t) {
            threadCpu[t] =
                threadCpuSeconds(r.server->pid(), kStreamThreads[t].name) - threadCpu0[t];
        }
        const double clientCpu = (cpuSeconds(::getpid()) - clientCpu0) / seconds;
        std::uint64_t fewest = ~0ull;
        std::uint64_t fewestBinary = ~0ull;
        std::uint64_t fewestAscii = ~0ull;
        std::uint64_t lost = 0;
        std::uint64_t delivered = 0;
        for (std::size_t i = 0; i < r.clients.size(); ++i) {
            const bool on = i < 10 ? i < binaryCount : i - 10 < asciiCount;
            if (on) {
                const std::uint64_t got = r.clients[i]->samples - samples0[i];
                fewest = std::min(fewest, got);
                std::uint64_t& kind = i < 10 ? fewestBinary : fewestAscii;
                kind = std::min(kind, got);
                lost += r.clients[i]->lost - lost0[i];
                delivered += got;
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
        // The stream path's cost: server CPU per megabyte of samples handed to the clients.
        const double megabytes = static_cast<double>(delivered * sizeof(QXDemodSample)) / 1e6;
        state.counters["server_ms/MB"] = megabytes > 0 ? cpu * seconds * 1000.0 / megabytes : 0.0;
        // Its parts, by thread: a change of the figure shows where it lies.
        for (std::size_t t = 0; t < kStreamThreads.size(); ++t) {
            state.counters[kStreamThreads[t].counter] =
                megabytes > 0 ? threadCpu[t] * 1000.0 / megabytes : 0.0;
        }
        state.counters["client_cores"] = clientCpu;
        const std::string log = r.server->log();
        state.counters["refused"] =
            static_cast<double>(occurrences(log, "Can't handle data", logFrom));
        state.counters["conv_err"] =
            static_cast<double>(occurrences(log, "Error in conversion", logFrom));
        state.counters["drop_warn"] =
            static_cast<double>(occurrences(log, "its client lost", logFrom));
        state.counters["dev_drop"] = static_cast<double>(
            occurrences(r.sim->log(), "demodulator samples dropped", simLogFrom));
        r.setDivider(0xFFFFFF);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    r.subscribe(0, 0);
}

// A client beside the fast reader that reads slowly: `rate` bytes a second in 10 ms steps,
// or as fast as it can for `burst` between pauses of `pause`, or never; with a receive buffer
// of `receiveBuffer` bytes (0: the system's). It subscribes before the stream starts and keeps
// its session to the end.
struct SlowReader {
    // A `rate` that reads as fast as it can.
    static constexpr std::size_t kAsFastAsItCan = static_cast<std::size_t>(-1);
    std::size_t rate = 0;
    std::chrono::milliseconds pause{0};
    std::chrono::milliseconds burst{100};
    int socket = -1;
    bool subscribed = false;
    std::atomic<bool> stop{false};
    std::thread thread;

    SlowReader(Rig& r, const std::string& path, std::size_t bytesPerSecond,
               std::chrono::milliseconds pauses, int receiveBuffer,
               std::chrono::milliseconds bursts = std::chrono::milliseconds(100))
        : rate(bytesPerSecond), pause(pauses), burst(bursts) {
        socket = connectWhenListening(r.port, *r.server, receiveBuffer);
        if (socket < 0) {
            return;
        }
        std::string text;
        readUntil(socket, "\r\n", text);
        sendText(socket, "proto bin\n");
        std::string hello;
        readBytes(socket, 18, hello);
        sendText(socket, binaryRequest(11, 1, pathArgument(path)));
        std::string message;
        while (!subscribed && readMessage(socket, message)) {
            subscribed = le<std::uint16_t>(message, 0) == 12;
        }
        thread = std::thread([this] { run(); });
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;
    ~SlowReader() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (socket >= 0) {
            ::close(socket);
        }
    }

    // Whether the server still keeps the connection (its session survived).
    bool open() const {
        char byte = 0;
        const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }

    void run() {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        std::vector<char> buffer(1 << 20);
        const auto take = [&](std::size_t most) {
            pollfd entry{socket, POLLIN, 0};
            if (::poll(&entry, 1, 10) > 0) {
                ::recv(socket, buffer.data(), std::min(most, buffer.size()), MSG_DONTWAIT);
            }
        };
        auto next = Clock::now();
        while (!stop) {
            if (rate == kAsFastAsItCan) {
                take(buffer.size());
            } else if (rate > 0) {
                take(std::max<std::size_t>(rate / 100, 1));
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            } else if (pause.count() > 0) {
                const auto burstEnd = Clock::now() + burst;
                while (!stop && Clock::now() < burstEnd) {
                    take(buffer.size());
                }
                for (auto until = Clock::now() + pause; !stop && Clock::now() < until;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
};

// Clients beside the fast reader that connect, take their greeting and then send and read
// nothing, as a lab's idle connections do, until destroyed.
class IdleClients {
  public:
    IdleClients(Rig& r, int count) {
        for (int i = 0; i < count; ++i) {
            const int s = r.connect();  // greeted
            if (s >= 0) {
                sockets_.push_back(s);
            }
        }
    }
    IdleClients(const IdleClients&) = delete;
    IdleClients& operator=(const IdleClients&) = delete;
    ~IdleClients() {
        for (int s : sockets_) {
            ::close(s);
        }
    }
    int connected() const { return static_cast<int>(sockets_.size()); }

  private:
    std::vector<int> sockets_;
};

// A binary client beside the fast reader that subscribes to the whole instrument and
// unsubscribes again, reading what comes as fast as it can: every `every` it unsubscribes and
// subscribes again at once, or with `every` 0 it does both again and again without pause (each
// pair once the previous one's unsubscribe reply came). `rounds` counts the pairs.
struct Churner {
    std::chrono::milliseconds every{0};
    int socket = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rounds{0};
    std::thread thread;

    Churner(Rig& r, std::chrono::milliseconds period) : every(period) {
        socket = r.connect();
        if (socket < 0) {
            return;
        }
        sendText(socket, "proto bin\n");
        std::string hello;
        readBytes(socket, 18, hello);
        thread = std::thread([this] { run(); });
    }
    Churner(const Churner&) = delete;
    Churner& operator=(const Churner&) = delete;
    ~Churner() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        if (socket >= 0) {
            ::close(socket);
        }
    }

    void run() {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        const std::string subscribe = binaryRequest(11, 1, pathArgument("/dev4420"));
        const std::string unsubscribe = binaryRequest(13, 2, pathArgument("/dev4420"));
        BinarySampleReader reader(socket);
        std::vector<QXDemodSample> samples;
        sendText(socket, subscribe);
        while (!stop) {
            sendText(socket, unsubscribe + subscribe);
            bool unsubscribed = false;
            const auto until = Clock::now() + every;
            while (!stop && (every.count() > 0 ? Clock::now() < until : !unsubscribed)) {
                samples.clear();
                if (!reader.read(samples, std::chrono::milliseconds(10))) {
                    return;
                }
                for (const std::string& message : reader.others) {
                    unsubscribed = unsubscribed || le<std::uint16_t>(message, 0) == 14;
                }
                reader.others.clear();
            }
            ++rounds;
        }
    }
};

// The server's resident memory, sampled from /proc every 50 ms on a thread of its own from
// construction on: the growth of its peak over the first sample, in MiB.
class ResidentPeak {
  public:
    explicit ResidentPeak(pid_t pid) : path_("/proc/" + std::to_string(pid) + "/status") {
        first_ = peak_ = sample();
        thread_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                peak_ = std::max(peak_.load(), sample());
            }
        });
    }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;
    ~ResidentPeak() {
        stop_ = true;
        thread_.join();
    }
    double growthMiB() const {
        return static_cast<double>(std::max(peak_.load(), first_) - first_) / 1024.0;
    }

  private:
    // VmRSS in KiB.
    std::uint64_t sample() const {
        std::ifstream in(path_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::strtoull(line.c_str() + 6, nullptr, 10);
            }
        }
        return 0;
    }

    std::string path_;
    std::uint64_t first_ = 0;
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Five clients that each set and get a node of the instrument in turn, 20 ms apart, and time
// every answer.
class RoundTrips {
  public:
    explicit RoundTrips(Rig& r) {
        for (int i = 0; i < 5; ++i) {
            const int s = r.connect();
            if (s < 0) {
                continue;
            }
            sockets_.push_back(s);
            threads_.emplace_back([this, s] { run(s); });
        }
    }
    RoundTrips(const RoundTrips&) = delete;
    RoundTrips& operator=(const RoundTrips&) = delete;
    ~RoundTrips() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
        for (int s : sockets_) {
            ::close(s);
        }
    }

    // The round trips timed so far, in milliseconds, and those left without an answer.
    std::vector<double> times() {
        std::lock_guard guard(lock_);
        return times_;
    }
    std::size_t unanswered() const { return unanswered_; }

  private:
    void run(int s) {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        const std::string prefix = "/DEV4420/DEMODS/0/TIMECONSTANT: ";
        std::string received;
        for (int n = 0; !stop_; ++n) {
            sendText(s, n % 2 == 0 ? "/dev4420/demods/0/timeconstant 0.001\n"
                                   : "/dev4420/demods/0/timeconstant ?\n");
            const auto start = Clock::now();
            bool answered = false;
            while (!answered && readUntil(s, "\r\n", received, std::chrono::seconds(5))) {
                const std::size_t end = received.find("\r\n");
                answered = received.compare(0, prefix.size(), prefix) == 0;
                received.erase(0, end + 2);
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!answered) {
                ++unanswered_;
                return;
            }
            {
                std::lock_guard guard(lock_);
                times_.push_back(ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> unanswered_{0};
    std::mutex lock_;
    std::vector<double> times_;
};

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

// The neighbours of the fast reader in one configuration.
struct Neighbours {
    std::vector<std::size_t> rates;                 // bytes/s, one reader each
    std::vector<std::chrono::milliseconds> pauses;  // one bursty reader each
    int neverReading = 0;
    bool secondStream = false;   // demodulator 1 at the same rate too, the neighbours on it
    std::uint32_t divider = 1;   // the stream's rate: the full rate divided by this
    std::vector<double> shares;  // one reader each, taking this share of the stream's samples
    int receiveBuffer = 16384;   // every neighbour's
    bool late = false;  // the fast reader subscribes after the warm-up, beside them already
    bool idleSecondStream = false;         // demodulator 1 at the same rate too, nobody on it
    std::chrono::milliseconds burst{100};  // how long each bursty reader reads between pauses
    int fastReaders = 0;                   // neighbours that read as fast as they can
    int churners = 0;  // clients that subscribe to the whole instrument again and again
    std::chrono::milliseconds churnEvery{0};  // their period (Churner); 0: without pause
    int idleClients = 0;  // greeted ASCII clients that send nothing, connected before the stream
};

// One binary client reads demodulator 0 at the full rate as fast as it can, five clients set
// and get a node of the same instrument, and the neighbours read the same stream (or, with
// two streams, the second one) slowly. Reported: the fast reader's samples/s and loss, the
// round trips' p50/p99/max and unanswered ones, the neighbours whose connection ended, and the
// server's and simulated instrument's log lines of the window (see below).
void BM_DemodStreamSlowNeighbours(benchmark::State& state, const Neighbours& neighbours) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    if (!r.subscribe(neighbours.late ? 0 : 1, 0)) {
        state.SkipWithError("a binary client got no reply to its subscription");
        return;
    }
    const std::string path = neighbours.secondStream ? "/dev4420/demods/1/sample" : kSample;
    for (auto _ : state) {
        // From before the slow clients connect to the end of the window.
        ResidentPeak resident(r.server->pid());
        IdleClients idle(r, neighbours.idleClients);
        if (idle.connected() < neighbours.idleClients) {
            state.SkipWithError("an idle client could not connect");
            return;
        }
        std::vector<std::unique_ptr<SlowReader>> slow;
        for (std::size_t rate : neighbours.rates) {
            slow.push_back(std::make_unique<SlowReader>(r, path, rate, std::chrono::milliseconds(0),
                                                        neighbours.receiveBuffer));
        }
        for (auto pause : neighbours.pauses) {
            slow.push_back(std::make_unique<SlowReader>(r, path, 0, pause, neighbours.receiveBuffer,
                                                        neighbours.burst));
        }
        const double sampleBytesPerSecond =
            210e6 / (114.0 * neighbours.divider) * static_cast<double>(kDemodSampleSize);
        for (double share : neighbours.shares) {
            slow.push_back(std::make_unique<SlowReader>(
                r, path, static_cast<std::size_t>(share * sampleBytesPerSecond),
                std::chrono::milliseconds(0), neighbours.receiveBuffer));
        }
        for (int i = 0; i < neighbours.neverReading; ++i) {
            slow.push_back(std::make_unique<SlowReader>(r, path, 0, std::chrono::milliseconds(0),
                                                        neighbours.receiveBuffer));
        }
        for (int i = 0; i < neighbours.fastReaders; ++i) {
            slow.push_back(std::make_unique<SlowReader>(r, path, SlowReader::kAsFastAsItCan,
                                                        std::chrono::milliseconds(0),
                                                        neighbours.receiveBuffer));
        }
        for (const auto& reader : slow) {
            if (!reader->subscribed) {
                state.SkipWithError("a slow client could not subscribe");
                return;
            }
        }
        bench::BusyProcesses busy(busyProcesses);
        if (!r.setDivider(neighbours.divider) ||
            ((neighbours.secondStream || neighbours.idleSecondStream) &&
             !r.setDivider(neighbours.divider, 1))) {
            state.SkipWithError(("the server did not echo the rate: " + r.lastAnswer).c_str());
            break;
        }
        // A late reader comes once the neighbours' receive buffers, and what the server lets
        // them hold, are full.
        std::this_thread::sleep_for(neighbours.late ? std::max(warmUp, kLateAfter) : warmUp);
        Client& fast = *r.clients[0];
        if (neighbours.late) {
            fast.resubscribing = true;
            if (!r.subscribe(1, 0)) {
                state.SkipWithError("the late reader got no reply to its subscription");
                break;
            }
        }
        const std::uint64_t samples0 = fast.samples;
        const std::uint64_t lost0 = fast.lost;
        const std::size_t logFrom = r.server->log().size();
        const std::size_t simLogFrom = r.sim->log().size();
        const double dispatcherCpu0 = threadCpuSeconds(r.server->pid(), "Dispatcher");
        const double keeperCpu0 = threadCpuSeconds(r.server->pid(), "MemoryKeeper");
        const double serverCpu0 = cpuSeconds(r.server->pid());
        const std::uint64_t faults0 = pageFaults(r.server->pid());
        const auto start = Clock::now();
        std::vector<double> times;
        std::size_t unanswered = 0;
        fast.startTiming();
        std::uint64_t churnRounds = 0;
        {
            std::vector<std::unique_ptr<Churner>> churners;
            for (int i = 0; i < neighbours.churners; ++i) {
                churners.push_back(std::make_unique<Churner>(r, neighbours.churnEvery));
            }
            RoundTrips trips(r);
            std::this_thread::sleep_for(window);
            times = trips.times();
            unanswered = trips.unanswered();
            for (const auto& churner : churners) {
                churnRounds += churner->rounds.load();
            }
        }
        const auto [delayP99, delayMax] = fast.stopTiming();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["dispatcher_cpu"] =
            (threadCpuSeconds(r.server->pid(), "Dispatcher") - dispatcherCpu0) / seconds;
        state.counters["keeper_cpu"] =
            (threadCpuSeconds(r.server->pid(), "MemoryKeeper") - keeperCpu0) / seconds;
        state.counters["server_cpu"] = (cpuSeconds(r.server->pid()) - serverCpu0) / seconds;
        const std::uint64_t faults = pageFaults(r.server->pid()) - faults0;
        state.counters["faults"] = static_cast<double>(faults);
        state.counters["faults/s"] = static_cast<double>(faults) / seconds;
        state.SetIterationTime(seconds);
        state.counters["set_Sa/s"] = 210e6 / (114.0 * neighbours.divider);
        state.counters["delay_p99_ms"] = delayP99;
        state.counters["delay_max_ms"] = delayMax;
        state.counters["peak_MiB"] = resident.growthMiB();
        state.counters["client_Sa/s"] = static_cast<double>(fast.samples - samples0) / seconds;
        if (neighbours.late) {
            state.counters["late_share"] = static_cast<double>(fast.samples - samples0) / seconds /
                                           (210e6 / (114.0 * neighbours.divider));
        }
        state.counters["lost"] = static_cast<double>(fast.lost - lost0);
        state.counters["rt_p50_ms"] = percentile(times, 0.50);
        state.counters["rt_p99_ms"] = percentile(times, 0.99);
        state.counters["rt_max_ms"] = percentile(times, 1.0);
        state.counters["rt_count"] = static_cast<double>(times.size());
        if (neighbours.churners > 0) {
            state.counters["churn_rounds"] = static_cast<double>(churnRounds);
        }
        state.counters["rt_unanswered"] = static_cast<double>(unanswered);
        state.counters["slow_closed"] = static_cast<double>(
            std::count_if(slow.begin(), slow.end(), [](const auto& s) { return !s->open(); }));
        const std::string log = r.server->log();
        const auto counter = [&](const char* name, const char* text) {
            state.counters[name] = static_cast<double>(occurrences(log, text, logFrom));
        };
        counter("drop_warn", "its client lost");
        counter("pkt_count_err", "Incorrect packet count");
        counter("msg_skipped", "Message skipped");
        counter("too_long", "Too long package length");
        counter("bring_up", "Got QXSerial");
        counter("refused", "Can't handle data");
        const std::string simLog = r.sim->log();
        state.counters["dev_drop"] =
            static_cast<double>(occurrences(simLog, "demodulator samples dropped", simLogFrom));
        state.counters["dev_drop_Sa"] =
            static_cast<double>(countsBefore(simLog, " demodulator samples dropped", simLogFrom));
        r.setDivider(0xFFFFFF);
        if (neighbours.secondStream || neighbours.idleSecondStream) {
            r.setDivider(0xFFFFFF, 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    r.subscribe(0, 0);
}

void registerNeighbourConfigurations() {
    using std::chrono::milliseconds;
    std::vector<std::pair<std::string, Neighbours>> configurations = {
        {"none", {}},
        {"reads_10kBps", {{10000}, {}, 0, false}},
        {"reads_100kBps", {{100000}, {}, 0, false}},
        {"reads_1MBps", {{1000000}, {}, 0, false}},
        {"bursts_300ms", {{}, {milliseconds(300)}, 0, false}},
        {"bursts_600ms", {{}, {milliseconds(600)}, 0, false}},
        {"bursts_1000ms", {{}, {milliseconds(1000)}, 0, false}},
        {"four", {{100000, 1000000}, {milliseconds(300), milliseconds(1000)}, 0, false}},
        {"eight_1MBps", {std::vector<std::size_t>(8, 1000000), {}, 0, false}},
        {"sixteen_200kBps", {std::vector<std::size_t>(16, 200000), {}, 0, false}},
        {"reads_60pct", {{}, {}, 0, false, 1, {0.6}}},
        {"never_reads", {{}, {}, 1, false}},
        {"never_read_4MiB", {{}, {}, 16, false, 1, {}, 4 << 20}},
        {"never_read_4MiB/late", {{}, {}, 16, false, 1, {}, 4 << 20, true}},
        {"two_streams/none", {{}, {}, 0, true}},
        {"two_streams/reads_1MBps", {{1000000}, {}, 0, true}},
        {"reads_1MBps_bursts_600ms", {{1000000}, {milliseconds(600)}, 0, false}},
        {"reads_1MBps_bursts_600ms/idle_stream",
         {{1000000}, {milliseconds(600)}, 0, false, 1, {}, 16384, false, true}},
        {"pauses_20s", {{}, {milliseconds(20000)}, 0, false}},
        {"pauses_500ms_every_3s",
         {{}, {milliseconds(500)}, 0, false, 1, {}, 0, false, false, milliseconds(2500)}},
    };
    // A reader of the second stream with a 2 KB receive window (it reads as fast as it can);
    // clients that subscribe to the whole instrument again and again: one every second, ten
    // without pause.
    Neighbours tinyWindow;
    tinyWindow.secondStream = true;
    tinyWindow.fastReaders = 1;
    tinyWindow.receiveBuffer = 2048;
    Neighbours churnEverySecond;
    churnEverySecond.churners = 1;
    churnEverySecond.churnEvery = milliseconds(1000);
    Neighbours churnNonStop;
    churnNonStop.churners = 10;
    // Three hundred idle clients (run it with --budget=16, where their bases take most of the
    // budget, and on two cores: taskset -c 0,1).
    Neighbours idle300;
    idle300.idleClients = 300;
    configurations.push_back({"two_streams/tiny_window_2KB", tinyWindow});
    configurations.push_back({"churn/resubscribes_every_1s", churnEverySecond});
    configurations.push_back({"churn/ten_non_stop", churnNonStop});
    configurations.push_back({"idle_300", idle300});
    // At a quarter of the full rate (460 kSa/s) too, for the configurations a lab meets most.
    const std::vector<std::string> atQuarterRate = {
        "none",        "reads_1MBps", "eight_1MBps",     "sixteen_200kBps",
        "never_reads", "reads_60pct", "never_read_4MiB", "never_read_4MiB/late"};
    for (const auto& [name, neighbours] : configurations) {
        benchmark::RegisterBenchmark(("BM_DemodStreamSlowNeighbours/" + name).c_str(),
                                     BM_DemodStreamSlowNeighbours, neighbours)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [name, neighbours] : configurations) {
        if (std::find(atQuarterRate.begin(), atQuarterRate.end(), name) == atQuarterRate.end()) {
            continue;
        }
        Neighbours quarter = neighbours;
        quarter.divider = 4;
        benchmark::RegisterBenchmark(("BM_DemodStreamSlowNeighbours/" + name + "/460kSa").c_str(),
                                     BM_DemodStreamSlowNeighbours, quarter)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // At an eighth of the full rate (230 kSa/s), the rate of the end-to-end test of a reader
    // beside hundreds of idle clients, and its control.
    for (const std::string name : {"none", "idle_300"}) {
        const auto it = std::find_if(configurations.begin(), configurations.end(),
                                     [&](const auto& c) { return c.first == name; });
        Neighbours eighth = it->second;
        eighth.divider = 8;
        benchmark::RegisterBenchmark(("BM_DemodStreamSlowNeighbours/" + name + "/230kSa").c_str(),
                                     BM_DemodStreamSlowNeighbours, eighth)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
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
        b->Args({10, 0, 2});  // ten binary readers at 921 kSa/s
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
        } else if (std::strncmp(argv[i], "--budget=", 9) == 0) {
            budgetMiB = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--warmup=", 9) == 0) {
            warmUp = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::atof(argv[i] + 9) * 1000.0));
        } else {
            rest.push_back(argv[i]);
        }
    }
    registerNeighbourConfigurations();
    return trlab::bench::RunBenchmarks(rest);
}
