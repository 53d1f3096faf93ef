#include "sim/areas/sim_status_area.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/little_endian.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {
namespace {

void put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

void SimStatusArea::restart(SimAreaContext& ctx) {
    counter_.restart();
    next_ = ctx.now();
    lastPush_.reset();
    seenTo_.reset();
    seen_.reset();
    echo_ = 0;
    held_.reset();
}

void SimStatusArea::tick(SimAreaContext& ctx) {
    // One push every kPeriod of the instrument's clock, each at its own time with what its
    // own period carried: a tick that comes late (a busy computer) sends the pushes it owes.
    const auto now = ctx.now();
    counter_.tick(now);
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
            see(ctx.store(), seenTo_.value_or(from), at);
            if (const auto report = std::exchange(seen_, std::nullopt)) {
                // Kept in the store too, so that a register read sees what was pushed.
                SimRegisterStore& store = ctx.store();
                store.write(range_.base + kExtremesOffset, report->extremes);
                const uint32_t flags = store.word(range_.base + kFlagsOffset);
                store.setWord(range_.base + kFlagsOffset,
                              (flags & ~kClipFlagsMask) | (report->clipFlags & kClipFlagsMask));
            }
        }
        ctx.store().read(range_.base, block);
        put(block.data(), counter_.at(at), 8);
        ctx.sendBlock(range_.base, block);
    }
    // The inputs up to this tick count with the settings of this tick, as the demodulators'
    // samples do: a setting changed later in the period (a range stepped up) does not rewrite
    // what the inputs carried before it.
    if (converters_ && lastPush_) {
        see(ctx.store(), *seenTo_, now);
    }
}

void SimStatusArea::see(const SimRegisterStore& store, std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to) {
    seenTo_ = to;
    if (!(from < to)) {
        return;
    }
    const std::optional<ConverterReport> report = converters_(store, from, to);
    if (!report || !seen_) {
        seen_ = seen_ ? seen_ : report;
        return;
    }
    for (size_t i = 0; i < report->extremes.size(); ++i) {
        // Even bytes are a converter's lowest value, odd ones its highest (signed).
        const auto was = static_cast<int8_t>(seen_->extremes[i]);
        const auto now = static_cast<int8_t>(report->extremes[i]);
        seen_->extremes[i] =
            static_cast<uint8_t>(i % 2 == 0 ? std::min(was, now) : std::max(was, now));
    }
    seen_->clipFlags |= report->clipFlags;
}

void SimStatusArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    if (address != range_.base + kEchoWriteOffset || data.size() < 4) {
        ctx.store().write(address, data);
        return;
    }
    const uint32_t value = readLE<uint32_t>(data.data());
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
