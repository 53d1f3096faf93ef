// The STATUS register block and its 10 Hz status push, which also keeps the host from giving
// the instrument up as silent.
//
// Every 100 ms of its clock (a late tick sends the pushes it owes, each at its own time) the
// instrument sends the block's first 20 bytes: the 48-bit timestamp counter
// (offset 0), then the flag word, the transmit FIFO level and the four converter extremes
// (offsets 8 to 19) as they stand in the register store, where tests put them (the control
// command "push" writes the store). Where the instrument models its signals, the converter
// extremes and the clip bits of the flag word (4 and 5 the signal outputs, 6 and 7 the signal
// inputs) are its own: each push sets them from what the inputs and outputs carried since the
// push before, each tick's share of it with the settings of that tick (a range stepped within
// a period leaves what the inputs carried before it as they carried it). The push stops before the
// echo registers: the host matches at most four registers of one block per packet.
//
// The echo pair: a word written at offset 32 comes back as a block at offset 36, and a read
// of offset 36 answers the last echo. An armed fault loses the next echo, or holds it back,
// answers the previous echo in its place and sends the held one just before the next echo.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/areas/sim_area.h"
#include "sim/areas/sim_timestamp_counter.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

enum class SimEchoFault { kNone, kDrop, kReorder };

class SimStatusArea : public SimArea {
  public:
    static constexpr std::chrono::milliseconds kPeriod{100};
    // A tick sends at most this many pushes it owes; beyond, the cadence starts anew.
    static constexpr int kMostOwed = 64;
    static constexpr uint32_t kPushLength = 20;
    static constexpr uint32_t kEchoWriteOffset = 32;
    static constexpr uint32_t kEchoReadOffset = 36;

    explicit SimStatusArea(const SimFeatureRange& range) : range_(range) {}

    std::string name() const override { return "status"; }
    // Only the echo pair: the rest of the block is plain register store, so that a pushed
    // status block stays in place for the pushes after it.
    bool covers(uint32_t address) const override {
        return address >= range_.base + kEchoWriteOffset &&
               address < range_.base + kEchoReadOffset + 4;
    }
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { restart(ctx); }
    void imageStarted(SimAreaContext& ctx) override { restart(ctx); }

    // The timestamp counter goes on from `ticks` (low 48 bits) from now.
    void setTimestamp(SimAreaContext& ctx, uint64_t ticks) { counter_.set(ctx.now(), ticks); }
    // Arms a fault for the next echo (kNone disarms).
    void armEchoFault(SimEchoFault fault) { fault_ = fault; }
    // Where the four converter extremes (offsets 16 to 19) and the clip bits come from when
    // the inputs carry a modelled signal: what they were from `from` to `to` with the
    // settings in `store` (asked for each tick's span, the first push's from a period before
    // it); while it answers nothing, the store's bytes are pushed.
    struct ConverterReport {
        std::array<uint8_t, 4> extremes{};
        uint32_t clipFlags = 0;  // within kClipFlagsMask
    };
    using ConverterSource = std::function<std::optional<ConverterReport>(
        const SimRegisterStore& store, std::chrono::steady_clock::time_point from,
        std::chrono::steady_clock::time_point to)>;
    void setConverterSource(ConverterSource source) { converters_ = std::move(source); }
    static constexpr uint32_t kFlagsOffset = 8;
    static constexpr uint32_t kExtremesOffset = 16;
    static constexpr uint32_t kClipFlagsMask = 0xF0;

  private:
    void restart(SimAreaContext& ctx);
    void sendEcho(SimAreaContext& ctx, uint32_t value);
    // Adds what the converter source says of `from` to `to` to what the period saw so far.
    void see(const SimRegisterStore& store, std::chrono::steady_clock::time_point from,
             std::chrono::steady_clock::time_point to);

    SimFeatureRange range_;
    SimTimestampCounter counter_;
    std::chrono::steady_clock::time_point next_{};
    std::optional<std::chrono::steady_clock::time_point> lastPush_;
    // What the converters carried since the last push, up to seenTo_ (the last tick).
    std::optional<ConverterReport> seen_;
    std::optional<std::chrono::steady_clock::time_point> seenTo_;
    uint32_t echo_ = 0;
    SimEchoFault fault_ = SimEchoFault::kNone;
    std::optional<uint32_t> held_;
    ConverterSource converters_;
};

}  // namespace trlab
