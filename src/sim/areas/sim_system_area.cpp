/*
 * Passes reads and writes to the register store, but lays the hardware info word over what a read
 * returns, so a value written there does not show.
 */
#include "sim/areas/sim_system_area.h"

#include "sim/layout/sim_register_store.h"

namespace trlab {

void SimSystemArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    ctx.store().write(address, data);
}

void SimSystemArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
    for (size_t i = 0; i < out.size(); ++i) {
        // Checked byte by byte, so a read that covers only part of the word gets the right bytes.
        const uint64_t a = uint64_t{address} + i;
        if (a >= hwInfoAddress() && a < hwInfoAddress() + 4) {
            out[i] = static_cast<uint8_t>(hwInfo_ >> (8 * (a - hwInfoAddress())));
        }
    }
}

}  // namespace trlab
