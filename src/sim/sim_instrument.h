// sim/: the simulated instrument. Its core (controller, device server, framing, control protocol,
// options) lies here, its register areas in areas/, its physical models in models/.
//
// One simulated instrument: USB controller, OUT stream parser, IN packetizer, the register
// space with its areas, and the controls tests use to make it misbehave.
//
// The transport (SimDeviceServer) feeds it the host's control requests and OUT data and sends
// the IN transfers it produces; tests may also drive it directly, in-process.
//
// While no FPGA image runs the instrument is silent: read requests get no answer, writes are
// dropped (but traced) and areas neither stream nor see anything.
//
// Ownership: held by shared_ptr by its transport and by whoever controls it; owns its areas.
// Lifetime: until its last holder lets go.
// Thread-safety: every public member may be called from any thread (one lock inside).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_options.h"
#include "sim/layout/sim_register_store.h"
#include "sim/sim_controller.h"
#include "sim/sim_in_packetizer.h"
#include "sim/sim_out_parser.h"

namespace trlab {

// One thing the host wrote, in order.
struct SimTraceEntry {
    enum class Kind { kWrite, kReadRequest };
    Kind kind;
    uint32_t address;
    uint32_t length;
    std::vector<uint8_t> data;  // the payload of a write
};

class SimInstrument : private SimOutSink, private SimAreaContext {
  public:
    // The trace keeps the latest entries within both limits.
    static constexpr size_t kTraceLimit = 100000;
    static constexpr size_t kTraceByteLimit = 64u << 20;
    // The register space ends here: reads at or beyond it are not answered, writes dropped.
    static constexpr uint32_t kAddressLimit = 0x14000000;
    // Longest block a read request is answered with.
    static constexpr uint32_t kMaxReadLength = 4u << 20;
    // A register write that comes at most this long after the last tick is taken at its own
    // moment (outData with its arrival); one that comes later, at the last tick.
    static constexpr std::chrono::milliseconds kMostArrivalCatchUp{20};

    explicit SimInstrument(SimInstrumentOptions options);
    ~SimInstrument() override;

    const SimInstrumentOptions& options() const override { return options_; }

    // --- The host's side, called by the transport.
    std::array<uint8_t, 8> ioctl(uint32_t code, std::span<const uint8_t> request);
    void outData(std::span<const uint8_t> bytes);
    // The same for OUT data that came at `arrival`: the instrument takes its first register
    // write at that moment, as an instrument does, its areas running up to then before it (so
    // that what they made and stamped before is of the settings before), unless the last tick
    // lies more than kMostArrivalCatchUp back. A transport that keeps the time calls this one.
    void outData(std::span<const uint8_t> bytes, std::chrono::steady_clock::time_point arrival);
    // Lets streaming areas run; `now` is the instrument's clock from then on.
    void tick(std::chrono::steady_clock::time_point now);
    std::vector<std::vector<uint8_t>> takeInTransfers();
    // The next IN transfer, after the areas that queue samples have sent what now fits;
    // false when nothing waits.
    bool takeInTransfer(std::vector<uint8_t>& transfer);
    // The transport has written (or dropped) `count` of the transfers it took.
    void inTransfersHandled(size_t count);
    // How much IN data may wait in the instrument before its streams queue their samples
    // in their FIFOs (0: no limit, for a transport that takes every transfer at once). The
    // instrument's answers are queued behind no more than this.
    void setInWindow(size_t bytes);
    // A new host connection: framing starts afresh and stale IN data is dropped.
    void connectionOpened();

    // --- Register space.
    void addArea(std::unique_ptr<SimArea> area);
    // Runs `fn` on the area of that name under the instrument's lock (tests and controls that
    // reach into an area). False when there is no such area.
    bool withArea(const std::string& name,
                  const std::function<void(SimArea&, SimAreaContext&)>& fn);
    // Sends a block on the IN stream as the instrument's own (dropped while silent or muted).
    void emitBlock(uint32_t address, std::span<const uint8_t> data);
    // Sends one block even while muted: a test's single packet into a stream that is kept
    // silent otherwise (unmuting around emitBlock lets the instrument's own pushes slip in).
    void emitBlockThroughMute(uint32_t address, std::span<const uint8_t> data);
    // The instrument's own change of registers: kept in the plain register store where no
    // area serves the address, then sent as emitBlock does (so a later read agrees with what
    // was pushed, also when the stream was muted).
    void pushBlock(uint32_t address, std::span<const uint8_t> data);

    // --- Controls for tests.
    bool imageRunning() const;
    void setImageRunning(bool running);
    uint8_t picFlags() const;
    void setInMuted(bool muted);
    void injectInFault(SimInFault fault);
    // Failure flag on the answers of `code` (0: every request).
    void setIoctlFailure(uint32_t code, bool fail);
    // The next `count` flag-0 uploads end in a CRC error.
    void failUploads(unsigned count);
    // The transport waits this long before it handles each request of the host.
    void setAnswerDelay(std::chrono::milliseconds delay);
    std::chrono::milliseconds answerDelay() const;
    std::vector<SimTraceEntry> trace() const;
    void clearTrace();
    uint64_t syncLosses() const;
    uint64_t imageStarts() const;
    // True once every block sent so far has been written to the host connection: the host
    // then finds it waiting at its next read.
    bool inDelivered() const;

  private:
    // SimOutSink
    void onRegisterWrite(uint32_t address, std::span<const uint8_t> payload) override;
    void onReadRequest(uint32_t address, uint32_t length) override;
    void onSyncLost(uint64_t offset) override;
    // SimAreaContext (called under the lock)
    void sendBlock(uint32_t address, std::span<const uint8_t> data) override {
        sendBlockLocked(address, data);
    }
    SimRegisterStore& store() override { return store_; }
    std::chrono::steady_clock::time_point now() const override { return now_; }
    bool inHasRoom() const override { return inWindow_ == 0 || in_.pendingBytes() < inWindow_; }

    void sendBlockLocked(uint32_t address, std::span<const uint8_t> data);
    void outDataLocked(std::span<const uint8_t> bytes);
    void addTrace(SimTraceEntry entry);
    SimArea* areaFor(uint32_t address);
    void imageStarted();

    const SimInstrumentOptions options_;
    mutable std::mutex mutex_;
    SimController controller_;
    SimOutParser parser_;
    SimInPacketizer in_;
    SimRegisterStore store_;
    std::vector<std::unique_ptr<SimArea>> areas_;
    std::deque<SimTraceEntry> trace_;
    size_t traceBytes_ = 0;
    bool muted_ = false;
    uint64_t inTransfersTaken_ = 0;
    uint64_t inTransfersHandled_ = 0;
    size_t inWindow_ = 0;
    std::chrono::milliseconds answerDelay_{0};
    std::chrono::steady_clock::time_point now_;
    // When the OUT data being taken came, until its first register write has run the areas up
    // to it.
    std::optional<std::chrono::steady_clock::time_point> arrival_;
    uint64_t imageStarts_ = 0;
};

}  // namespace trlab
