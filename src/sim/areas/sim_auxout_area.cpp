#include "sim/areas/sim_auxout_area.h"

#include <algorithm>
#include <cmath>

#include "sim/sim_register_store.h"

namespace trlab {

double simAuxOutOffsetVolts(uint32_t word) {
    const int32_t s = static_cast<int32_t>(word << 8) >> 8;
    return s > 0 ? s * (10.0 / 32767.0) : s * (10.0 / 32768.0);
}

uint32_t simAuxOutValueCode(double volts) {
    const double v = std::clamp(volts, -10.0, 10.0);
    return static_cast<uint32_t>(std::lround((v + 10.0) / 20.0 * 65535.0));
}

SimAuxOutArea::SimAuxOutArea(const SimFeatureRange& outputs) : outputs_(outputs) {}

bool SimAuxOutArea::covers(uint32_t address) const {
    return address >= outputs_.base && address < outputs_.end();
}

void SimAuxOutArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    SimRegisterStore& store = ctx.store();
    store.write(address, data);
    // The output code is the instrument's own: it follows the settings of every output the
    // write touched.
    const uint32_t first = (address - outputs_.base) / outputs_.stride;
    const uint64_t end = uint64_t{address} + data.size();
    for (uint32_t n = first; n < outputs_.count &&
                             uint64_t{outputs_.base} + uint64_t{n} * outputs_.stride < end;
         ++n) {
        store.setWord(outputs_.base + n * outputs_.stride, simAuxOutValueCode(volts(store, n)));
    }
}

void SimAuxOutArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

double SimAuxOutArea::volts(const SimRegisterStore& store, uint32_t output) const {
    return std::clamp(simAuxOutOffsetVolts(store.word(outputs_.base + output * outputs_.stride + 12)),
                      -10.0, 10.0);
}

void SimAuxOutArea::powerOn(SimAreaContext& ctx) const {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < outputs_.count; ++n) {
        const uint32_t block = outputs_.base + n * outputs_.stride;
        store.setWord(block + 4, 0x80000000u);  // manual
        store.setWord(block + 8, 128);          // scale 1
        store.setWord(block + 12, 0);
        store.setWord(block, simAuxOutValueCode(0.0));
    }
}

}  // namespace trlab
