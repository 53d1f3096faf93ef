#include "sim/areas/sim_pll_registers.h"

#include "sim/sim_register_store.h"

namespace trlab {
namespace {

void setWord64(SimRegisterStore& store, uint32_t address, uint64_t word) {
    store.setWord(address, static_cast<uint32_t>(word));
    store.setWord(address + 4, static_cast<uint32_t>(word >> 32));
}

}  // namespace

SimPllRegisters::SimPllRegisters(const SimFeatureRange* plls, uint16_t version, SimPllLoop loop)
    : hasPlls_(plls != nullptr), full_(version == 2 || version == 3), loop_(loop) {
    if (plls != nullptr) {
        plls_ = *plls;
    }
    onSince_.resize(hasPlls_ ? plls_.count : 0);
    samples_.resize(onSince_.size(), 0);
}

void SimPllRegisters::powerOn(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < onSince_.size(); ++n) {
        const uint32_t block = blockOf(n);
        store.setWord(block + kSimPllADCSelect, 0);
        setWord64(store, block + kSimPllFreqCenter, kSimPllFreqCenterWord);
        store.setWord(block + kSimPllEnable, 0);
        store.setWord(block + kSimPllError, 0);
        store.setWord(block + kSimPllADCThreshold, kSimPllThresholdWord);
        if (full_) {
            setWord64(store, block + kSimPllFreqRange, kSimPllFreqRangeWord);
            store.setWord(block + kSimPllAutoCenter, 0);
            store.setWord(block + kSimPllAutoPID, 1);
            store.setWord(block + kSimPllAutoTimeConstant, 1);
            store.setWord(block + kSimPllTimeConstant, kSimPllTimeConstantWord);
            store.setWord(block + kSimPllP, 0);
            store.setWord(block + kSimPllI, 0x40000);
            store.setWord(block + kSimPllD, 0x40000);
            setWord64(store, block + kSimPllFreqDelta, 0);
            store.setWord(block + kSimPllAuxAvg, kSimPllAuxAvgWord);
            store.setWord(block + kSimPllSetpoint, 0);
        }
        onSince_[n].reset();
        samples_[n] = 0;
    }
}

void SimPllRegisters::tick(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < onSince_.size(); ++n) {
        const uint32_t block = blockOf(n);
        if (store.word(block + kSimPllEnable) == 0) {
            onSince_[n].reset();
            continue;
        }
        if (!onSince_[n]) {
            onSince_[n] = ctx.now();
            samples_[n] = 0;
        }
        const double seconds = std::chrono::duration<double>(ctx.now() - *onSince_[n]).count();
        const uint32_t word = SimPllErrorWord(SimPllPhaseError(loop_, seconds, samples_[n]++));
        store.setWord(block + kSimPllError, word);
        const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16),
                                  static_cast<uint8_t>(word >> 24)};
        ctx.sendBlock(block + kSimPllError, bytes);
    }
}

}  // namespace trlab
