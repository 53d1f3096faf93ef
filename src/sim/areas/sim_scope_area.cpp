/*
 * Each tick goes through the scopes, reads the settings of those that are on and due from the
 * register store, and sends one window of samples computed from the signal function. The trigger
 * search and the window filling both evaluate that function from the present time on, so a window
 * lies ahead of the clock. Times are seconds since the first tick after power-on or image start.
 */
#include "sim/areas/sim_scope_area.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "sim/layout/sim_register_store.h"

namespace trlab {

namespace {

constexpr uint32_t kOff = 0x80000000u;
constexpr double kClockRate = 210e6;
// Trigger channels 0..3 are the recorded channels, 4..11 the oscillators' phases.
constexpr uint32_t kLastPhaseTrigger = 11;

// The first time from t0 on, in steps of dt, at which the signal crosses the level on the
// edge; none within `steps` steps.
std::optional<double> crossing(const std::function<double(double)>& at, double level, bool rising,
                               double t0, double dt, uint32_t steps) {
    double before = at(t0);
    for (uint32_t i = 1; i <= steps; ++i) {
        const double t = t0 + i * dt;
        const double now = at(t);
        // The value before must lie strictly on the other side of the level: a signal that starts
        // on the level does not trigger until it has left that side and come back.
        if (rising ? (before < level && now >= level) : (before > level && now <= level)) {
            return t;
        }
        before = now;
    }
    return std::nullopt;
}

}  // namespace

SimScopeArea::SimScopeArea(const SimFeatureRange& settings, const SimFeatureRange& windows,
                           ChannelSignal signal)
    : settings_(settings),
      windows_(windows),
      signal_(std::move(signal)),
      nextAt_(std::min(settings.count, windows.count), 0.0) {}

void SimScopeArea::powerOn(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < nextAt_.size(); ++n) {
        const uint32_t block = settings_.base + n * settings_.stride;
        store.setWord(block + 12, kOff);
        store.setWord(block + 16, 1);
        store.setWord(block + 24, 250);
    }
    // The due times count from the epoch, so both start anew together; old due times against a new
    // epoch would keep a scope silent.
    counting_ = false;
    std::fill(nextAt_.begin(), nextAt_.end(), 0.0);
}

void SimScopeArea::fillWindow(const SimRegisterStore& store, uint32_t channel, double t0, double dt,
                              std::vector<uint8_t>& out) const {
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
        const double v = signal_(store, channel, t0 + static_cast<double>(i / 2) * dt);
        // Clamped before the cast so that the value fits 16 bits: 1.5 becomes 32767, while -1.0
        // becomes -32767.
        const auto sample =
            static_cast<int16_t>(std::lround(std::clamp(v * 32767.0, -32768.0, 32767.0)));
        std::memcpy(out.data() + i, &sample, 2);
    }
}

void SimScopeArea::tick(SimAreaContext& ctx) {
    if (!counting_) {
        epoch_ = ctx.now();
        counting_ = true;
    }
    const double now = std::chrono::duration<double>(ctx.now() - epoch_).count();
    const SimRegisterStore& store = ctx.store();
    std::vector<uint8_t> window(windows_.stride);
    for (uint32_t n = 0; n < nextAt_.size(); ++n) {
        const uint32_t block = settings_.base + n * settings_.stride;
        const uint32_t trigger = store.word(block + 12);
        if (trigger == kOff || now < nextAt_[n]) {
            continue;
        }
        const uint32_t channel = std::min<uint32_t>(store.word(block), 3);
        // The cap at 15 keeps the shift within the word; exponent 15 gives 32768 / 210 MHz, about
        // 156 us.
        const double dt =
            static_cast<double>(1u << std::min<uint32_t>(store.word(block + 4), 15)) / kClockRate;
        const double holdoff = std::min<uint32_t>(store.word(block + 24), 65535) * 0.001;
        // Set before the trigger search, so that a scope that finds no crossing also waits out its
        // hold-off before it searches again.
        nextAt_[n] = now + std::max(holdoff, kMinInterval);
        double t0 = now;
        if (trigger <= kLastPhaseTrigger) {
            const double level = static_cast<int32_t>(store.word(block + 20)) / 32767.0;
            const auto at = [&](double t) { return signal_(store, trigger, t); };
            // For a stride of 4096 bytes a window has 2048 samples and the search takes up to
            // 16384 steps.
            const std::optional<double> start =
                crossing(at, level, store.word(block + 16) != 0, now, dt,
                         kSearchWindows * windows_.stride / 2);
            if (!start) {
                continue;
            }
            t0 = *start;
        }
        fillWindow(store, channel, t0, dt, window);
        ctx.sendBlock(windows_.base + n * windows_.stride, window);
    }
}

}  // namespace trlab
