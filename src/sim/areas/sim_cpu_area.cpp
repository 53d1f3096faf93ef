/*
 * Keeps the CPU's registers in the plain store and reacts to run control. write() follows the hold
 * and release sequence through held_, and a release after a hold rewrites the kernel's flag words
 * and sends the flag area to the host. print() builds its two blocks itself and sends them without
 * storing them.
 */
#include "sim/areas/sim_cpu_area.h"

#include <vector>

#include "sim/layout/sim_register_store.h"

namespace trlab {

namespace {

bool inside(const SimFeatureRange& r, uint32_t address) {
    return address >= r.base && address < r.end();
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

}  // namespace

SimCpuArea::SimCpuArea(const SimFeatureRange& control, const SimFeatureRange& program,
                       const SimFeatureRange& kernel)
    : control_(control), program_(program), kernel_(kernel) {}

bool SimCpuArea::covers(uint32_t address) const {
    return inside(control_, address) || inside(program_, address) || inside(kernel_, address);
}

// Changes the store only; a caller that wants the host told must send the flag area afterwards, as
// write() does.
void SimCpuArea::startKernel(SimAreaContext& ctx) {
    ctx.store().setWord(kernel_.base + 4, kLoadWord);
    ctx.store().setWord(kernel_.base + 8, kStatusRunning);
}

void SimCpuArea::imageStarted(SimAreaContext& ctx) {
    held_ = false;
    startKernel(ctx);
}

uint32_t SimCpuArea::kernelStatus(SimAreaContext& ctx) const {
    return ctx.store().word(kernel_.base + 8);
}

void SimCpuArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    ctx.store().write(address, data);
    // Run control reacts only to a write that starts exactly at its first word and carries all of
    // it.
    if (address != control_.base || data.size() < 4) {
        return;
    }
    // Run control of CPU 0: 1 holds it, 0 lets it run. A release after a hold restarts the
    // kernel, which reports itself running again.
    const uint32_t run = ctx.store().word(control_.base);
    // A 0 without an earlier 1 restarts nothing, and other values leave held_ as it is.
    if (run == 1) {
        held_ = true;
    } else if (run == 0 && held_) {
        held_ = false;
        startKernel(ctx);
        std::vector<uint8_t> flags(kFlagAreaSize);
        ctx.store().read(kernel_.base, flags);
        ctx.sendBlock(kernel_.base, flags);
    }
}

void SimCpuArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

void SimCpuArea::print(SimAreaContext& ctx, const std::string& text) {
    const uint32_t window = printfWindow();
    std::vector<uint8_t> header;
    put32(header, window);
    put32(header, 0x10000020);
    put32(header, 1);
    ctx.sendBlock(window, header);

    // Text packed four bytes to a word, first byte most significant; the window holds at most
    // 256 bytes, so longer texts are cut.
    const size_t room = 256 - 12;
    std::string t = text.substr(0, room);
    std::vector<uint8_t> packet;
    put32(packet, window);
    put32(packet, 0x10000021);
    // The length is taken before padding: a 5-byte text reports 5 and is then filled up to 8
    // bytes.
    put32(packet, static_cast<uint32_t>(t.size()));
    t.resize((t.size() + 3) & ~size_t{3}, '\0');
    for (size_t i = 0; i < t.size(); i += 4) {
        for (size_t b = 0; b < 4; ++b) {
            // Words travel least significant byte first, so "ABCD" is pushed as D, C, B, A to put
            // A in the top byte.
            packet.push_back(static_cast<uint8_t>(t[i + 3 - b]));
        }
    }
    ctx.sendBlock(window, packet);
}

}  // namespace trlab
