/*
 * Derives each output's code from its select, scale and offset words in the register store and
 * sends the code to the host when it differs from the last one known there. A write recomputes
 * every output it touches, manual ones included; a tick recomputes only those that follow a
 * signal. Both go through update(), which compares against pushed_.
 */
#include "sim/areas/sim_auxout_area.h"

#include <algorithm>
#include <cmath>

#include "sim/layout/sim_register_store.h"

namespace trlab {

double simAuxOutOffsetVolts(uint32_t word) {
    // Shifting the 24-bit code up and back down copies its sign bit into the top byte: 0xFF8000
    // becomes -32768, which gives -10 V. The two divisors make both ends of the 16-bit range reach
    // exactly 10 V.
    const int32_t s = static_cast<int32_t>(word << 8) >> 8;
    return s > 0 ? s * (10.0 / 32767.0) : s * (10.0 / 32768.0);
}

// Limits to +-10 V first, so the code stays within 0 to 65535. 0 V falls on 32767.5 and rounds up
// to 32768, which simAuxOutCodeVolts turns back into about 0.15 mV.
uint32_t simAuxOutValueCode(double volts) {
    const double v = std::clamp(volts, -10.0, 10.0);
    return static_cast<uint32_t>(std::lround((v + 10.0) / 20.0 * 65535.0));
}

double simAuxOutCodeVolts(uint32_t code) {
    return std::min<uint32_t>(code, 65535) * (20.0 / 65535.0) - 10.0;
}

SimAuxOutArea::SimAuxOutArea(const SimFeatureRange& outputs) : outputs_(outputs) {}

bool SimAuxOutArea::covers(uint32_t address) const {
    return address >= outputs_.base && address < outputs_.end();
}

void SimAuxOutArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    SimRegisterStore& store = ctx.store();
    store.write(address, data);
    // The output code follows the settings of every output the write touched.
    const uint32_t first = (address - outputs_.base) / outputs_.stride;
    // 64-bit sums keep the end from wrapping at the top of the address space. With a stride of 16,
    // 8 bytes written at offset 12 end at 20, so outputs 0 and 1 are updated.
    const uint64_t end = uint64_t{address} + data.size();
    for (uint32_t n = first; n < outputs_.count &&
                             uint64_t{outputs_.base} + uint64_t{n} * outputs_.stride < end;
         ++n) {
        update(ctx, n, true);
    }
}

void SimAuxOutArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

void SimAuxOutArea::tick(SimAreaContext& ctx) {
    for (uint32_t n = 0; n < outputs_.count; ++n) {
        update(ctx, n, false);
    }
}

bool SimAuxOutArea::manual(const SimRegisterStore& store, uint32_t output) const {
    return SimDecodeAuxOutSelect(store.word(outputs_.base + output * outputs_.stride + 4)).kind ==
           SimAuxOutSelection::Kind::kManual;
}

void SimAuxOutArea::update(SimAreaContext& ctx, uint32_t n, bool manualToo) {
    SimRegisterStore& store = ctx.store();
    const uint32_t block = outputs_.base + n * outputs_.stride;
    const SimAuxOutSelection selection = SimDecodeAuxOutSelect(store.word(block + 4));
    const double offset = simAuxOutOffsetVolts(store.word(block + 12));
    // Without this step a code set by a PID could hide a change: if it left 50000 while pushed_
    // still held 32768, a new offset of 0 V would give 32768 again and not be sent.
    if (n < pushed_.size() && store.word(block) != pushed_[n]) {
        // A PID driving the output in manual mode has set (and told the host) another code.
        pushed_[n] = store.word(block);
    }
    double v = offset;
    if (selection.kind == SimAuxOutSelection::Kind::kManual) {
        if (!manualToo) {
            return;  // a PID in manual mode may be driving it
        }
        v = std::clamp(offset, -10.0, 10.0);
    } else if (signal_) {
        const Followed followed = signal_(store, selection, ctx.now());
        const double scale = SimAuxOutScale(static_cast<int32_t>(store.word(block + 8)), selection,
                                            followed.inputRange);
        v = SimAuxOutVolts(followed.value, scale, offset);
    } else {
        v = std::clamp(offset, -10.0, 10.0);
    }
    const uint32_t code = simAuxOutValueCode(v);
    // The store is set even when the code is unchanged, so a host write to the code register is
    // replaced by the computed code.
    store.setWord(block, code);
    if (n < pushed_.size() && pushed_[n] != code) {
        pushed_[n] = code;
        const uint8_t bytes[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                  static_cast<uint8_t>(code >> 16),
                                  static_cast<uint8_t>(code >> 24)};
        ctx.sendBlock(block, bytes);
    }
}

double SimAuxOutArea::volts(const SimRegisterStore& store, uint32_t output) const {
    return simAuxOutCodeVolts(store.word(outputs_.base + output * outputs_.stride));
}

// Fills pushed_ with the same 0 V code as the store, so starting up sends no block. The code must
// be written explicitly because code 0 means -10 V.
void SimAuxOutArea::powerOn(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    pushed_.assign(outputs_.count, simAuxOutValueCode(0.0));
    for (uint32_t n = 0; n < outputs_.count; ++n) {
        const uint32_t block = outputs_.base + n * outputs_.stride;
        store.setWord(block + 4, 0x80000000u);  // manual
        store.setWord(block + 8, 128);          // scale 1
        store.setWord(block + 12, 0);
        store.setWord(block, simAuxOutValueCode(0.0));
    }
}

}  // namespace trlab
