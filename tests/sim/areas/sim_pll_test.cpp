// The simulated PLLs: the phase-error model (a quarter turn ringing down to a small jitter),
// its register word, the power-on register block per feature version and the error
// delivered at every tick while a PLL is enabled.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sim/areas/sim_pll_registers.h"
#include "sim/models/sim_pll_model.h"
#include "sim/sim_feature_layout.h"
#include "sim/sim_register_store.h"

namespace trlab {
namespace {

double rmsOf16(const SimPllLoop& loop, double from, uint64_t firstSample) {
    double sum = 0.0;
    for (int i = 0; i < 16; ++i) {
        const double e = SimPllPhaseError(loop, from + 0.01 * i, firstSample + i);
        sum += e * e;
    }
    return std::sqrt(sum / 16.0);
}

TEST(SimPllModel, ErrorStartsAtAQuarterTurnAndSettles) {
    const SimPllLoop loop;
    EXPECT_NEAR(SimPllPhaseError(loop, 0.0, 0), 90.0, loop.jitter);
    // Well before lock the error is far beyond the lock handler's 20 degrees RMS, a few
    // settling times later far below it, but never exactly 0.
    EXPECT_GT(rmsOf16(loop, 0.0, 0), 20.0);
    EXPECT_LT(rmsOf16(loop, 0.5, 50), 1.0);
    EXPECT_GT(rmsOf16(loop, 5.0, 500), 0.0);
    for (uint64_t s = 0; s < 1000; ++s) {
        EXPECT_LE(std::fabs(SimPllPhaseError(loop, 10.0, s)), loop.jitter);
    }
    // Pure: the same inputs give the same error.
    EXPECT_EQ(SimPllPhaseError(loop, 0.123, 7), SimPllPhaseError(loop, 0.123, 7));
    SimPllLoop still = loop;
    still.jitter = 0.0;
    EXPECT_EQ(SimPllPhaseError(still, 60.0, 3), 0.0);
}

TEST(SimPllModel, ErrorWordIs18BitTwosComplement) {
    struct Case {
        double degrees;
        uint32_t word;
    };
    for (const Case& c :
         {Case{359.99725341796875, 0x1FFFF}, Case{-360.0, 0x20000}, Case{1000.0, 0x1FFFF},
          Case{-1000.0, 0x20000}, Case{-0.00274658203125, 0x3FFFF}, Case{0.0, 0}, Case{90.0, 32768},
          Case{std::nan(""), 0x20000}}) {
        EXPECT_EQ(SimPllErrorWord(c.degrees), c.word) << c.degrees;
    }
}

// What an area sees of its instrument: the store, a clock and the blocks it sends.
class FakeContext : public SimAreaContext {
  public:
    void sendBlock(uint32_t address, std::span<const uint8_t> data) override {
        sent.push_back({address, {data.begin(), data.end()}});
    }
    const SimInstrumentOptions& options() const override { return options_; }
    SimRegisterStore& store() override { return store_; }
    std::chrono::steady_clock::time_point now() const override { return now_; }

    struct Block {
        uint32_t address;
        std::vector<uint8_t> data;
    };
    std::vector<Block> sent;
    std::chrono::steady_clock::time_point now_{};
    SimRegisterStore store_;

  private:
    SimInstrumentOptions options_;
};

constexpr SimFeatureRange kPlls{0x08140000, 0, 0x100, 2};

TEST(SimPllRegisters, PowerOnBlockFollowsTheVersion) {
    for (uint16_t version : {1, 2, 3, 4}) {
        FakeContext ctx;
        SimPllRegisters area(&kPlls, version);
        area.attached(ctx);
        const bool full = version == 2 || version == 3;
        const uint32_t pll1 = kPlls.base + kPlls.stride;
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllFreqCenter),
                  static_cast<uint32_t>(kSimPllFreqCenterWord));
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllADCThreshold), kSimPllThresholdWord);
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllAutoPID), full ? 1u : 0u) << version;
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllTimeConstant), full ? kSimPllTimeConstantWord : 0u);
        EXPECT_EQ(ctx.store_.word(pll1 + kSimPllAuxAvg), full ? kSimPllAuxAvgWord : 0u);
    }
}

TEST(SimPllRegisters, EnabledPllsDeliverTheirErrorAtEveryTick) {
    FakeContext ctx;
    SimPllRegisters area(&kPlls, 2);
    area.attached(ctx);
    const uint32_t error1 = kPlls.base + kPlls.stride + kSimPllError;
    area.tick(ctx);
    EXPECT_TRUE(ctx.sent.empty());

    ctx.store_.setWord(kPlls.base + kPlls.stride + kSimPllEnable, 1);
    for (int i = 0; i < 100; ++i) {
        ctx.now_ += std::chrono::milliseconds(10);
        area.tick(ctx);
    }
    ASSERT_EQ(ctx.sent.size(), 100u);
    for (const auto& block : ctx.sent) {
        EXPECT_EQ(block.address, error1);
        ASSERT_EQ(block.data.size(), 4u);
    }
    // The first delivery is the loop just switched on, the last one settled; the store agrees.
    const auto wordOf = [](const std::vector<uint8_t>& b) {
        return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
    };
    EXPECT_EQ(wordOf(ctx.sent.front().data), SimPllErrorWord(SimPllPhaseError({}, 0.0, 0)));
    EXPECT_EQ(wordOf(ctx.sent.back().data), SimPllErrorWord(SimPllPhaseError({}, 0.99, 99)));
    EXPECT_EQ(ctx.store_.word(error1), wordOf(ctx.sent.back().data));

    // Switched off, it falls silent; switched on again, it starts afresh.
    ctx.sent.clear();
    ctx.store_.setWord(kPlls.base + kPlls.stride + kSimPllEnable, 0);
    area.tick(ctx);
    EXPECT_TRUE(ctx.sent.empty());
    ctx.store_.setWord(kPlls.base + kPlls.stride + kSimPllEnable, 1);
    area.tick(ctx);
    ASSERT_EQ(ctx.sent.size(), 1u);
    EXPECT_EQ(wordOf(ctx.sent[0].data), SimPllErrorWord(SimPllPhaseError({}, 0.0, 0)));
}

TEST(SimPllRegisters, OptionsChooseThePllsVersionAndCount) {
    SimInstrumentOptions o;
    o.pllsVersion = 1;
    o.pllCount = 4;
    const SimFeatureLayout layout = SimFeatureLayout::make(o);
    EXPECT_EQ(layout.find(kSimFeaturePlls)->version, 1);
    EXPECT_EQ(layout.range(kSimFeaturePlls, 0)->count, 4u);
    EXPECT_EQ(SimFeatureLayout::make(SimInstrumentOptions{}).range(kSimFeaturePlls, 0)->count, 2u);
}

}  // namespace
}  // namespace trlab
