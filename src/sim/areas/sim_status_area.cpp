#include "sim/areas/sim_status_area.h"

#include <algorithm>
#include <array>

#include "sim/models/sim_io_model.h"
#include "sim/sim_register_store.h"

namespace trlab {
namespace {

void put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

void SimStatusArea::restart(SimAreaContext& ctx) {
    origin_ = ctx.now();
    timestampStart_ = 0;
    next_ = ctx.now();
    lastPush_.reset();
    echo_ = 0;
    held_.reset();
}

void SimStatusArea::tick(SimAreaContext& ctx) {
    // One push every kPeriod of the instrument's clock, each at its own time with what its
    // own period carried: a tick that comes late (a busy computer) sends the pushes it owes.
    const auto now = ctx.now();
    if (!lastPush_ || now - next_ > kMostOwed * kPeriod) {
        // The first push (or the first after a stall beyond what is owed) sets the cadence.
        next_ = std::min(next_, now);
        if (lastPush_) {
            next_ = now;
        }
    }
    while (next_ <= now) {
        const auto at = lastPush_ ? next_ : now;
        next_ = at + kPeriod;
        const auto from = lastPush_.value_or(at - kPeriod);
        lastPush_ = at;
        std::array<uint8_t, kPushLength> block{};
        if (converters_) {
            if (const auto report = converters_(ctx.store(), from, at)) {
                // Kept in the store too, so that a register read sees what was pushed.
                SimRegisterStore& store = ctx.store();
                store.write(range_.base + kExtremesOffset, report->extremes);
                const uint32_t flags = store.word(range_.base + kFlagsOffset);
                store.setWord(range_.base + kFlagsOffset,
                              (flags & ~kClipFlagsMask) | (report->clipFlags & kClipFlagsMask));
            }
        }
        ctx.store().read(range_.base, block);
        put(block.data(), SimTimestamp(timestampStart_, at - origin_), 8);
        ctx.sendBlock(range_.base, block);
    }
}

void SimStatusArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    if (address != range_.base + kEchoWriteOffset || data.size() < 4) {
        ctx.store().write(address, data);
        return;
    }
    const uint32_t value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 |
                           static_cast<uint32_t>(data[3]) << 24;
    const SimEchoFault fault = fault_;
    fault_ = SimEchoFault::kNone;
    if (fault == SimEchoFault::kDrop) {
        return;
    }
    if (fault == SimEchoFault::kReorder) {
        held_ = value;
        sendEcho(ctx, echo_);
        return;
    }
    if (held_) {
        sendEcho(ctx, *held_);
        held_.reset();
    }
    echo_ = value;
    sendEcho(ctx, value);
}

void SimStatusArea::sendEcho(SimAreaContext& ctx, uint32_t value) {
    uint8_t word[4];
    put(word, value, 4);
    ctx.sendBlock(range_.base + kEchoReadOffset, word);
}

void SimStatusArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
    uint8_t echo[4];
    put(echo, echo_, 4);
    for (size_t i = 0; i < out.size(); ++i) {
        const uint64_t a = uint64_t{address} + i;
        const uint64_t echoAt = range_.base + kEchoReadOffset;
        if (a >= echoAt && a < echoAt + 4) {
            out[i] = echo[a - echoAt];
        }
    }
}

}  // namespace trlab
