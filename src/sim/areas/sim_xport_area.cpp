/*
 * Serves the accessory ports' blocks from the instrument's register store and keeps each port's
 * identification word there equal to what the accessories report. A host write lands in the store
 * first and the words are then put back. A plug refreshes them too, then sends the changed port's
 * word.
 */
#include "sim/areas/sim_xport_area.h"

#include "sim/layout/sim_register_store.h"

namespace trlab {

SimXportArea::SimXportArea(const SimFeatureRange& ports,
                           std::shared_ptr<SimAccessoryPorts> accessories)
    : ports_(ports), accessories_(std::move(accessories)) {}

bool SimXportArea::covers(uint32_t address) const {
    return address >= ports_.base && address < ports_.end();
}

void SimXportArea::storeIds(SimAreaContext& ctx) const {
    for (uint32_t port = 0; port < ports_.count; ++port) {
        ctx.store().setWord(ports_.base + port * ports_.stride + kIdOffset,
                            accessories_->idWord(port));
    }
}

void SimXportArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    ctx.store().write(address, data);
    // The identification words are the amplifiers' own: a host write does not change them.
    storeIds(ctx);
}

void SimXportArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

bool SimXportArea::plug(SimAreaContext& ctx, uint32_t port, SimAccessory kind) {
    // The bounds test comes first, so an unknown port never reaches the accessories. A refusal
    // sends nothing.
    if (port >= ports_.count || !accessories_->plug(port, kind)) {
        return false;
    }
    // Stored before it is sent, so a read that follows the block finds the same word.
    storeIds(ctx);
    const uint32_t id = accessories_->idWord(port);
    // Low byte first, the order in which the store reads words out.
    const uint8_t bytes[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
    ctx.sendBlock(ports_.base + port * ports_.stride + kIdOffset, bytes);
    return true;
}

}  // namespace trlab
