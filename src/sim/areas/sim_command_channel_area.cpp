/*
 * Serves a request and answer protocol on top of plain registers. write() stores the bytes, and
 * once the code word is complete it reads code and value back from the store, lets run() build the
 * answer and sends that as a block at the data aperture. Payload and value must therefore be in
 * the store before the code word arrives. An armed fault changes one answer after the command has
 * run, and a late answer waits in held_ until tick() finds it due.
 */
#include "sim/areas/sim_command_channel_area.h"

#include <algorithm>
#include <cstring>

#include "sim/areas/sim_sigin_tables.h"
#include "firmware/embedded_bitstream.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {

namespace {

// Appends the word least significant byte first: 0x01020304 goes out as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Start-up steps the firmware reports as done, by hardware generation.
constexpr uint32_t kStatusFlagsRev0 = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 5) | (1u << 6) |
                                      (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 16) |
                                      (1u << 19) | (1u << 20) | (1u << 22);
constexpr uint32_t kStatusFlagsRev1 = (1u << 1) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6) |
                                      (1u << 7) | (1u << 8) | (1u << 9) | (1u << 10) | (1u << 17) |
                                      (1u << 18) | (1u << 19) | (1u << 20) | (1u << 22);

}  // namespace

SimCommandChannelArea::SimCommandChannelArea(const SimFeatureRange& command,
                                             const SimFeatureRange& data,
                                             const SimInstrumentOptions& options)
    : command_(command), data_(data), hardwareRevision_(options.hardwareRevision & 7u) {
    // Without a running image the digest keeps its zeros. The revision above is cut to three bits,
    // so 9 would count as 1.
    if (options.imageRunning) {
        std::copy(embeddedBitstreamDigest().begin(), embeddedBitstreamDigest().end(),
                  digest_.begin());
        if (options.oldImage) {
            // The XOR flips four bits in each byte, so the result is repeatable and differs from
            // the embedded digest in all 16 places.
            for (uint8_t& b : digest_) {
                b ^= 0x5A;
            }
        }
    }
}

bool SimCommandChannelArea::covers(uint32_t address) const {
    return (address >= command_.base && address < command_.end()) ||
           (address >= data_.base && address < data_.end());
}

uint32_t SimCommandChannelArea::dataWord(SimAreaContext& ctx, size_t index) const {
    return ctx.store().word(data_.base + 4 * static_cast<uint32_t>(index));
}

void SimCommandChannelArea::write(SimAreaContext& ctx, uint32_t address,
                                  std::span<const uint8_t> data) {
    // Stored before the check below, since run() takes its payload from the store; one block may
    // thus carry both the code and the value word.
    ctx.store().write(address, data);
    // The code word is the last write of a request: it starts the command.
    if (address <= command_.base &&
        uint64_t{address} + data.size() >= uint64_t{command_.base} + 4) {
        // Reached only if the write covered all four code bytes: 8 bytes from base - 4 do, 2 bytes
        // at base do not. The 64-bit sum cannot wrap at the top of the address range.
        const uint32_t code = ctx.store().word(command_.base);
        const uint32_t value = ctx.store().word(command_.base + 4);
        // The command runs even with a fault armed, so its effects (a stored digest, a written
        // register) stay; only the answer is spoiled.
        std::vector<uint8_t> answer = run(ctx, code, value);
        const auto fault = faults_.find(code);
        if (fault != faults_.end()) {
            // Copied first, because erasing the entry makes the iterator invalid.
            const Fault f = fault->second;
            faults_.erase(fault);
            switch (f.kind) {
                case SimCommandFault::kLate:
                    held_.push_back({ctx.now() + f.delay, std::move(answer)});
                    return;
                case SimCommandFault::kWrongLength:
                    // The min keeps an answer from growing: 256 bytes become 4, and 4 stay 4.
                    answer.resize(std::min<size_t>(answer.size(), 4));
                    break;
                case SimCommandFault::kZeroTable:
                    std::fill(answer.begin(), answer.end(), 0);
                    break;
            }
        }
        ctx.sendBlock(data_.base, answer);
    }
}

// One fault is kept per code, so arming a code again replaces the earlier fault. Only kLate uses
// the delay.
void SimCommandChannelArea::armFault(uint32_t code, SimCommandFault fault,
                                     std::chrono::milliseconds delay) {
    faults_[code] = Fault{fault, delay};
}

// Held answers leave in the order they were queued: one due after 10 ms waits behind an earlier
// one due after 100 ms.
void SimCommandChannelArea::tick(SimAreaContext& ctx) {
    while (!held_.empty() && held_.front().due <= ctx.now()) {
        ctx.sendBlock(data_.base, held_.front().answer);
        held_.pop_front();
    }
}

void SimCommandChannelArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

std::vector<uint8_t> SimCommandChannelArea::run(SimAreaContext& ctx, uint32_t code,
                                                uint32_t value) {
    commands_.emplace_back(code, value);
    std::vector<uint8_t> out;
    switch (code) {
        case 13:  // calibration factors of one packet
            out = simCalibrationPacket(value);
            break;
        case 16:  // one packet of the gain-range tables
            out = simGainRangePacket(value);
            break;
        case 17:
            // Undoes the little-endian packing of the payload: word 0x04030201 becomes the digest
            // bytes 01 02 03 04.
            for (size_t i = 0; i < 4; ++i) {
                const uint32_t w = dataWord(ctx, i);
                for (size_t b = 0; b < 4; ++b) {
                    digest_[4 * i + b] = static_cast<uint8_t>(w >> (8 * b));
                }
            }
            put32(out, 0);
            break;
        case 18:
            out.assign(digest_.begin(), digest_.end());
            break;
        case 19:
            put32(out, hardwareRevision_);
            put32(out, hardwareRevision_ == 0 ? kStatusFlagsRev0 : kStatusFlagsRev1);
            break;
        case 14:
            put32(out, 0);
            break;
        case 21:
        case 22:
        case 23:
        case 24:
            // The inner break leaves the switch, so the plain registers are used only when no
            // ports are set.
            if (accessories_) {
                out = runAccessory(ctx, code, value);
                break;
            }
            out = runPlainAccessory(ctx, code);
            break;
        default:
            put32(out, kUnknownCommandStatus);
            break;
    }
    return out;
}

std::vector<uint8_t> SimCommandChannelArea::runAccessory(SimAreaContext& ctx, uint32_t code,
                                                         uint32_t value) {
    std::vector<uint8_t> out;
    switch (code) {
        case 21:
            accessories_->write(dataWord(ctx, 0), dataWord(ctx, 1), dataWord(ctx, 2));
            put32(out, 0);
            break;
        case 22: {
            const std::optional<uint32_t> reg = accessories_->read(dataWord(ctx, 0), dataWord(ctx, 1));
            put32(out, reg ? 1 : 0);
            put32(out, reg.value_or(0));
            break;
        }
        case 23:
            for (const uint32_t state : accessories_->update()) {
                put32(out, state);
            }
            // An update that returns no states still needs an answer, so a single zero word stands
            // in.
            if (out.empty()) {
                put32(out, 0);
            }
            break;
        // run() passes on only codes 21 to 24, so this branch is 24.
        default:
            accessories_->connect(value);
            put32(out, 0);
            break;
    }
    return out;
}

std::vector<uint8_t> SimCommandChannelArea::runPlainAccessory(SimAreaContext& ctx, uint32_t code) {
    std::vector<uint8_t> out;
    switch (code) {
        case 21:
            xportRegisters_[{dataWord(ctx, 0), dataWord(ctx, 1)}] = dataWord(ctx, 2);
            put32(out, 0);
            break;
        case 22: {
            // find() rather than the index operator: a read must not create an entry, or the next
            // read of that register would report it as valid.
            const auto it = xportRegisters_.find({dataWord(ctx, 0), dataWord(ctx, 1)});
            put32(out, it != xportRegisters_.end() ? 1 : 0);
            put32(out, it != xportRegisters_.end() ? it->second : 0);
            break;
        }
        case 23:
            put32(out, 0);
            put32(out, 0);
            break;
        default:
            put32(out, 0);
            break;
    }
    return out;
}

}  // namespace trlab
