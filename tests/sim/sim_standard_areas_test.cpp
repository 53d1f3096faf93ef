#include "sim/sim_standard_areas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <optional>

#include "sim/areas/sim_auxout_area.h"
#include "sim/areas/sim_command_channel_area.h"
#include "sim/areas/sim_cpu_area.h"
#include "sim/areas/sim_demod_registers.h"
#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_liveness_area.h"
#include "sim/areas/sim_sigin_tables.h"
#include "sim/areas/sim_xport_area.h"
#include "firmware/embedded_bitstream.h"
#include "sim/in_stream_decoder.h"
#include "sim/models/sim_device_under_test.h"
#include "sim/models/sim_io_model.h"

namespace trlab {
namespace {

using test::InBlock;

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Plays the host's side of the OUT and IN streams against an in-process instrument.
class Host {
  public:
    explicit Host(SimInstrumentOptions o = {})
        : sim(SimMakeInstrument(o)), layout(SimFeatureLayout::make(o)) {}

    std::vector<InBlock> read(uint32_t address, uint32_t length) {
        std::vector<uint8_t> out;
        put32(out, 0x00005A47);
        put32(out, length);
        put32(out, address);
        sim->outData(out);
        return received();
    }
    void write(uint32_t address, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> out;
        put32(out, 0x00005A47);
        put32(out, static_cast<uint32_t>(payload.size()) | 1u);
        put32(out, address);
        out.insert(out.end(), payload.begin(), payload.end());
        sim->outData(out);
    }
    void writeWord(uint32_t address, uint32_t value) {
        std::vector<uint8_t> w;
        put32(w, value);
        write(address, w);
    }
    // A device command as the host's command channel sends it: payload words, value, code.
    std::vector<InBlock> command(uint32_t code, uint32_t value, std::vector<uint8_t> payload = {}) {
        const SimFeatureRange& cmd = *layout.range(kSimFeatureCommand, 0);
        const SimFeatureRange& data = *layout.range(kSimFeatureCommand, 1);
        for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
            write(data.base + static_cast<uint32_t>(i),
                  {payload.begin() + static_cast<long>(i),
                   payload.begin() + static_cast<long>(i) + 4});
        }
        writeWord(cmd.base + 4, value);
        writeWord(cmd.base, code);
        return received();
    }
    std::vector<InBlock> received() {
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            EXPECT_EQ(test::decodeTransfer(t, packets), "");
        }
        return test::joinBlocks(packets);
    }

    std::shared_ptr<SimInstrument> sim;
    SimFeatureLayout layout;
};

TEST(SimStandardAreas, FeatureListHwInfoAndFeaturesBlock) {
    SimInstrumentOptions o;
    o.hardwareRevision = 5;
    o.deviceType = SimDeviceType::kKT5IS;
    Host host(o);
    const std::vector<uint8_t> list = host.layout.serialize();

    auto header = host.read(SimFeatureLayout::kListAddress, 12);
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].data, std::vector<uint8_t>(list.begin(), list.begin() + 12));
    auto whole = host.read(SimFeatureLayout::kListAddress, static_cast<uint32_t>(list.size()));
    ASSERT_EQ(whole.size(), 1u);
    // Read lengths are whole words; the list is served as it is, zeros after it.
    EXPECT_EQ(std::vector<uint8_t>(whole[0].data.begin(), whole[0].data.begin() + list.size()),
              list);

    const uint32_t hwInfo = host.layout.hwInfoAddress();
    host.writeWord(hwInfo, 0);  // read-only
    auto hw = host.read(hwInfo, 4);
    ASSERT_EQ(hw.size(), 1u);
    EXPECT_EQ(hw[0].address, hwInfo);
    EXPECT_EQ(hw[0].data[0] & 7, 5);
    host.writeWord(hwInfo + 4, 0x12345678);  // other SYSTEM registers keep what is written
    EXPECT_EQ(host.read(hwInfo + 4, 4)[0].data, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));

    const SimFeatureRange& features = *host.layout.range(kSimFeatureFeatures, 0);
    auto block = host.read(features.base, 60);
    ASSERT_EQ(block.size(), 1u);
    ASSERT_EQ(block[0].data.size(), 60u);
    const std::vector<uint8_t> control(block[0].data.begin() + 52, block[0].data.end());
    EXPECT_NE(control, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(control[0] >> 6, 2);  // KT5IS

    // Elsewhere the register space keeps what is written.
    host.write(0x08100010, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(host.read(0x08100014, 4)[0].data, (std::vector<uint8_t>{5, 6, 7, 8}));
}

TEST(SimStandardAreas, EveryCommandIsAnsweredAtTheApertureWithItsLength) {
    // Port 1 has an amplifier that keeps accessory registers.
    SimInstrumentOptions o;
    o.accessories = {SimAccessory::kNone, SimAccessory::kTransimpedanceAmp};
    Host host(o);
    const uint32_t aperture = host.layout.range(kSimFeatureCommand, 1)->base;
    struct Case {
        uint32_t code;
        uint32_t value;
        std::vector<uint8_t> payload;
        size_t length;
    };
    const std::vector<uint8_t> digest(16, 0xAB);
    const std::vector<Case> cases = {
        {13, 3, {}, 256},
        {14, 1, {0, 0, 0, 1}, 4},
        {16, 31, {}, 192},
        {17, 0, digest, 4},
        {18, 0, {}, 16},
        {19, 0, {}, 8},
        {21, 0, {1, 0, 0, 0, 2, 0, 0, 0, 9, 0, 0, 0}, 4},
        {22, 0, {1, 0, 0, 0, 2, 0, 0, 0}, 8},
        {23, 0, {}, 8},
        {24, 1, {}, 4},
        {20, 0, {}, 4},
        {99, 0, {}, 4},
    };
    for (const Case& c : cases) {
        const auto answer = host.command(c.code, c.value, c.payload);
        ASSERT_EQ(answer.size(), 1u) << c.code;
        EXPECT_EQ(answer[0].address, aperture) << c.code;
        EXPECT_EQ(answer[0].data.size(), c.length) << c.code;
        if (c.code == 18) {
            EXPECT_EQ(answer[0].data, digest);  // what command 17 stored
        }
        if (c.code == 22) {
            EXPECT_EQ(answer[0].data, (std::vector<uint8_t>{1, 0, 0, 0, 9, 0, 0, 0}));
        }
        if (c.code == 19) {
            EXPECT_EQ(answer[0].data[0], 1);  // hardware revision
        }
        if (c.code == 16) {
            // Packet 31, entries 248-255: positions 56-63 of input 1's DC table, all unused.
            EXPECT_EQ(answer[0].data, std::vector<uint8_t>(192, 0));
        }
    }
    // Packet 0 starts input 0's AC table with 5 mV.
    const auto first = host.command(16, 0);
    float value = 0;
    std::memcpy(&value, first[0].data.data(), 4);
    EXPECT_FLOAT_EQ(value, 0.005f);
}

TEST(SimStandardAreas, ImageDigestFollowsStartUploadAndCommand17) {
    auto digestOf = [](Host& host) { return host.command(18, 0).at(0).data; };
    const std::vector<uint8_t> embedded(embeddedBitstreamDigest().begin(),
                                        embeddedBitstreamDigest().end());
    Host running;
    EXPECT_EQ(digestOf(running), embedded);

    SimInstrumentOptions old;
    old.oldImage = true;
    Host oldImage(old);
    const auto foreign = digestOf(oldImage);
    EXPECT_EQ(foreign.size(), 16u);
    EXPECT_NE(foreign, embedded);

    // A new image clears the digest until the host stores one.
    oldImage.sim->setImageRunning(false);
    oldImage.sim->setImageRunning(true);
    EXPECT_EQ(digestOf(oldImage), std::vector<uint8_t>(16, 0));
    oldImage.command(17, 0, embedded);
    EXPECT_EQ(digestOf(oldImage), embedded);
}

TEST(SimStandardAreas, KernelReportsRunningAndAgainAfterAProgramUpload) {
    Host host;
    const SimFeatureRange& control = *host.layout.range(kSimFeatureCpus, 0);
    const SimFeatureRange& kernel = *host.layout.range(kSimFeatureCpus, 2);
    auto flags = host.read(kernel.base, 128);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].data[8], 3);  // word 2: running

    // The host holds the CPU (clearing the flag area), loads a program and releases it.
    host.write(kernel.base, std::vector<uint8_t>(128, 0));
    host.writeWord(control.base, 1);
    EXPECT_TRUE(host.received().empty());
    host.write(host.layout.range(kSimFeatureCpus, 1)->base, {1, 2, 3, 4});
    host.writeWord(control.base, 0);
    auto again = host.received();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].address, kernel.base);
    ASSERT_EQ(again[0].data.size(), 128u);
    EXPECT_EQ(again[0].data[8], 3);

    // Quiet printf window until a test asks for output.
    host.sim->tick(std::chrono::steady_clock::now());
    const uint32_t window = kernel.base + kernel.stride - 256;
    for (const InBlock& b : host.received()) {
        EXPECT_FALSE(b.address >= window && b.address < window + 256);
    }
    ASSERT_TRUE(host.sim->withArea("cpu", [](SimArea& a, SimAreaContext& ctx) {
        static_cast<SimCpuArea&>(a).print(ctx, "Hello");
    }));
    const auto printed = host.received();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].address, window);
    EXPECT_EQ(test::le(printed[0].data, 4, 4), 0x10000020u);
    EXPECT_EQ(test::le(printed[0].data, 8, 4), 1u);
    EXPECT_EQ(test::le(printed[1].data, 0, 4), window);
    EXPECT_EQ(test::le(printed[1].data, 4, 4), 0x10000021u);
    EXPECT_EQ(test::le(printed[1].data, 8, 4), 5u);
    // "Hell" packed first byte most significant, then "o".
    EXPECT_EQ(test::le(printed[1].data, 12, 4), 0x48656C6Cu);
    EXPECT_EQ(test::le(printed[1].data, 16, 4), 0x6F000000u);
}

TEST(SimStandardAreas, KeepAlivePacketsGoToAnUncoveredAddressWithoutStatusBlock) {
    SimInstrumentOptions o;
    o.profile = SimFeatureProfile::kMinimal;
    Host host(o);
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
    host.sim->tick(t0);
    auto blocks = host.received();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, SimFeatureLayout::kLivenessAddress);
    host.sim->tick(t0 + SimLivenessArea::kPeriod - std::chrono::milliseconds(1));
    EXPECT_TRUE(host.received().empty());
    host.sim->tick(t0 + SimLivenessArea::kPeriod);
    EXPECT_EQ(host.received().size(), 1u);

    host.sim->setImageRunning(false);
    host.sim->tick(t0 + std::chrono::seconds(5));
    EXPECT_TRUE(host.received().empty());
}

uint64_t wordsOf(const std::vector<InBlock>& blocks) {
    EXPECT_EQ(blocks.size(), 1u);
    if (blocks.size() != 1) {
        return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < blocks[0].data.size() && i < 8; ++i) {
        v |= static_cast<uint64_t>(blocks[0].data[i]) << (8 * i);
    }
    return v;
}

TEST(SimStandardAreas, DemodAndOscRegistersStartAtPowerOnValuesAndKeepWrites) {
    SimInstrumentOptions o;
    o.oscCount = 2;
    Host host(o);
    const SimFeatureRecord* demods = host.layout.find(kSimFeatureDemods);
    ASSERT_NE(demods, nullptr);
    EXPECT_EQ(demods->version, 2);
    EXPECT_EQ(demods->ranges[0].count, 6u);
    EXPECT_EQ(demods->ranges[1].count, 12u);
    const SimFeatureRange& osc = *host.layout.range(kSimFeatureOscs, 0);
    EXPECT_EQ(osc.count, 2u);
    host.received();

    // Demodulator 7 lies behind the 6 announced ones: its ORDER and HARMONIC still answer.
    const uint32_t demod7 = demods->ranges[0].base + 7 * demods->ranges[0].stride;
    EXPECT_EQ(wordsOf(host.read(demod7 + 4, 4)), kSimDemodOrderWord);
    EXPECT_EQ(wordsOf(host.read(demod7 + 20, 4)), kSimDemodHarmonicWord);
    EXPECT_EQ(wordsOf(host.read(demod7 + 16, 4)), 1u);  // the last oscillator
    EXPECT_EQ(wordsOf(host.read(demods->ranges[0].base + 12, 4)), kSimDemodRateWord);
    EXPECT_EQ(wordsOf(host.read(osc.base + osc.stride, 8)), kSimOscFreqWord);

    host.writeWord(demods->ranges[0].base + 8, 0x247);
    EXPECT_EQ(wordsOf(host.read(demods->ranges[0].base + 8, 4)), 0x247u);
}

TEST(SimStandardAreas, OptionsChooseTheDemodsVersionAndCounts) {
    SimInstrumentOptions o;
    o.demodsVersion = 3;
    o.demodCount = 8;
    o.oscCount = 8;
    o.modCount = 10;
    const SimFeatureLayout layout = SimFeatureLayout::make(o);
    EXPECT_EQ(layout.find(kSimFeatureDemods)->version, 3);
    EXPECT_EQ(layout.range(kSimFeatureDemods, 0)->count, 8u);
    EXPECT_EQ(layout.range(kSimFeatureDemods, 1)->count, 16u);
    EXPECT_EQ(layout.range(kSimFeatureOscs, 0)->count, 8u);
    EXPECT_EQ(layout.range(kSimFeatureMods, 0)->count, 10u);
}

}  // namespace
}  // namespace trlab

namespace trlab {
namespace {

TEST(SimStandardAreas, CommandFaultsSpoilTheNextAnswerOnce) {
    Host host;
    const uint32_t aperture = host.layout.range(kSimFeatureCommand, 1)->base;
    auto answers = [&](const std::vector<InBlock>& blocks) {
        std::vector<InBlock> found;
        for (const InBlock& b : blocks) {
            if (b.address == aperture) {
                found.push_back(b);
            }
        }
        return found;
    };
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::hours(1);
    host.sim->tick(t0);
    host.received();
    bool armed = host.sim->withArea("command", [](SimArea& area, SimAreaContext&) {
        auto& channel = static_cast<SimCommandChannelArea&>(area);
        channel.armFault(16, SimCommandFault::kLate, std::chrono::milliseconds(5500));
        channel.armFault(13, SimCommandFault::kWrongLength, {});
        channel.armFault(19, SimCommandFault::kZeroTable, {});
    });
    ASSERT_TRUE(armed);
    // The late answer is held back while later commands are answered at once.
    EXPECT_TRUE(answers(host.command(16, 4)).empty());
    EXPECT_EQ(answers(host.command(13, 0)).at(0).data.size(), 4u);
    EXPECT_EQ(answers(host.command(19, 0)).at(0).data, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(answers(host.command(13, 0)).at(0).data.size(), 256u);  // once only
    host.sim->tick(t0 + std::chrono::milliseconds(5499));
    EXPECT_TRUE(answers(host.received()).empty());
    host.sim->tick(t0 + std::chrono::milliseconds(5500));
    const std::vector<InBlock> late = answers(host.received());
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].data, simGainRangePacket(4));
}

TEST(SimStandardAreas, SignalInputsPowerOnAndAuxOutputsGiveOutTheirOffset) {
    SimInstrumentOptions o;
    o.hardwareRevision = 0;
    Host host(o);
    const SimFeatureRange& inputs = *host.layout.range(kSimFeatureSigIns, 0);
    auto word = [&](uint32_t address) {
        const std::vector<uint8_t> data = host.read(address, 4).at(0).data;
        uint32_t w = 0;
        std::memcpy(&w, data.data(), 4);
        return w;
    };
    EXPECT_EQ(word(inputs.base + inputs.stride), 9u);  // input 1's range word
    EXPECT_EQ(word(inputs.base + 12), 1u);            // single-ended

    const SimFeatureRange& outputs = *host.layout.range(kSimFeatureAuxOuts, 0);
    EXPECT_EQ(word(outputs.base + 4), 0x80000000u);  // manual
    EXPECT_EQ(word(outputs.base), 32768u);           // 0 V
    // Output 1 at +5 V (code 16384 of 32767 per 10 V); beyond 10 V it stays at 10 V.
    host.writeWord(outputs.base + outputs.stride + 12, 16384);
    EXPECT_EQ(word(outputs.base + outputs.stride), simAuxOutValueCode(16384 * 10.0 / 32767));
    host.writeWord(outputs.base + outputs.stride + 12, 256 * 32767);
    EXPECT_EQ(word(outputs.base + outputs.stride), 65535u);
    EXPECT_EQ(word(outputs.base), 32768u);  // the others stay
}

// The accessory ports: the identification word and control register of each port's block,
// the transimpedance amplifier's registers behind requests 21-24, and plugging while running.
TEST(SimStandardAreas, AccessoryPortsAnswerWithWhatIsPluggedIn) {
    SimInstrumentOptions o;
    o.accessories = {SimAccessory::kTransimpedanceAmp, SimAccessory::kCurrentAmp};
    Host host(o);
    const SimFeatureRange& ports = *host.layout.range(kSimFeatureXports, 0);
    const uint32_t id0 = ports.base + SimXportArea::kIdOffset;
    const uint32_t id1 = id0 + ports.stride;
    const auto word = [](const std::vector<InBlock>& blocks) {
        uint32_t w = 0;
        std::memcpy(&w, blocks.at(0).data.data(), 4);
        return w;
    };
    EXPECT_EQ(word(host.read(id0, 4)), 0x82u);
    EXPECT_EQ(word(host.read(id1, 4)), 0x81u);
    host.writeWord(id1, 7);  // read-only
    EXPECT_EQ(word(host.read(id1, 4)), 0x81u);
    const std::vector<uint8_t> control = {0x84, 3, 0x84, 3, 0x84, 3, 0x84, 3};
    host.write(ports.base + ports.stride, control);
    EXPECT_EQ(host.read(ports.base + ports.stride, 8).at(0).data, control);

    const auto words = [](std::initializer_list<uint32_t> list) {
        std::vector<uint8_t> bytes;
        for (uint32_t v : list) {
            put32(bytes, v);
        }
        return bytes;
    };
    const auto applied = [&](uint32_t reg) {
        std::optional<uint32_t> value;
        host.sim->withArea("xports", [&](SimArea& a, SimAreaContext&) {
            value = static_cast<SimXportArea&>(a).accessories().applied(0, reg);
        });
        return value;
    };
    // Power-on settings read back; a write is staged until the update takes it over.
    EXPECT_EQ(host.command(22, 0, words({0, 5})).at(0).data, words({1, 32767}));
    EXPECT_EQ(host.command(21, 0, words({0, 2, 3})).at(0).data, words({0}));
    EXPECT_EQ(host.command(22, 0, words({0, 2})).at(0).data, words({1, 3}));
    EXPECT_EQ(applied(2), 1u);
    EXPECT_EQ(host.command(23, 0).at(0).data, words({1, 0}));
    EXPECT_EQ(applied(2), 3u);
    EXPECT_EQ(host.command(23, 0).at(0).data, words({0, 0}));
    EXPECT_EQ(host.command(24, 0).at(0).data, words({0}));
    EXPECT_EQ(host.command(23, 0).at(0).data, words({1, 0}));
    // The current amplifier and bad registers answer no accessory read.
    EXPECT_EQ(host.command(22, 0, words({1, 2})).at(0).data, words({0, 0}));
    EXPECT_EQ(host.command(22, 0, words({0, 10})).at(0).data, words({0, 0}));

    // Unplugging announces the new word; a new amplifier starts from power-on.
    bool plugged = false;
    host.sim->withArea("xports", [&](SimArea& a, SimAreaContext& ctx) {
        plugged = static_cast<SimXportArea&>(a).plug(ctx, 0, SimAccessory::kNone);
    });
    ASSERT_TRUE(plugged);
    const auto announced = host.received();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].address, id0);
    EXPECT_EQ(word(announced), 0u);
    EXPECT_EQ(host.command(22, 0, words({0, 2})).at(0).data, words({0, 0}));
    host.sim->withArea("xports", [&](SimArea& a, SimAreaContext& ctx) {
        plugged = static_cast<SimXportArea&>(a).plug(ctx, 0, SimAccessory::kTransimpedanceAmp);
        EXPECT_FALSE(static_cast<SimXportArea&>(a).plug(ctx, 2, SimAccessory::kNone));
    });
    EXPECT_EQ(word(host.received()), 0x82u);
    EXPECT_EQ(host.command(22, 0, words({0, 2})).at(0).data, words({1, 1}));
}

}  // namespace
}  // namespace trlab

namespace trlab {
namespace {

// Signal output 0 on, on its 1 V range, mixer channel 0 at `amplitude` V (at the power-on
// frequency of oscillator 0, which demodulator 0 selects): the drive of a device under test.
void driveFromOutput0(Host& host, double amplitude) {
    const SimFeatureRange& outputs = *host.layout.range(kSimFeatureSigOuts, 0);
    const SimFeatureRange& mixer = *host.layout.range(kSimFeatureSigOuts, 1);
    host.writeWord(outputs.base + 8, 2);
    host.writeWord(mixer.base + 4, static_cast<uint32_t>(std::lround(amplitude * 131071)));
    host.writeWord(mixer.base, 1);
    host.writeWord(outputs.base, 1);
}

TEST(SimStandardAreas, TransimpedanceAmplifierGainScalesTheDeviceUnderTestsCurrent) {
    // R = 1 k driven with 0.1 V: 0.1 mA, seen through channel 0 of the amplifier on port 0.
    SimInstrumentOptions o;
    o.accessories = {SimAccessory::kTransimpedanceAmp};
    std::string error;
    o.deviceUnderTest = SimDeviceUnderTest::parse("R=1k", error);
    ASSERT_TRUE(o.deviceUnderTest) << error;
    Host host(o);
    const SimFeatureRange& settings = *host.layout.range(kSimFeatureDemods, 0);
    const SimFeatureRange& samples = *host.layout.range(kSimFeatureDemods, 1);
    const SimFeatureRange& inputs = *host.layout.range(kSimFeatureSigIns, 0);
    const auto t0 = std::chrono::steady_clock::now();
    host.sim->tick(t0);
    // Demodulator 0 on the current input 0, demodulator 3 on the voltage input 1, both
    // streaming, both inputs on their 2 V range.
    host.writeWord(settings.base, kSimDutCurrentInput);
    host.writeWord(settings.base + 3 * settings.stride, kSimDutVoltageInput);
    host.writeWord(settings.base + 12, 1024);
    host.writeWord(settings.base + 3 * settings.stride + 12, 1024);
    // About 1 ms: the filters settle on each gain well within the 50 ms between readings.
    host.writeWord(settings.base + 8, 0x2008E);
    host.writeWord(settings.base + 3 * settings.stride + 8, 0x2008E);
    host.writeWord(inputs.base, 29);
    host.writeWord(inputs.base + inputs.stride, 29);
    driveFromOutput0(host, 0.1);
    host.received();

    // |V / I| as the last samples of the two demodulators give it, up to `elapsed`.
    const auto ratio = [&](std::chrono::milliseconds elapsed) {
        host.sim->tick(t0 + elapsed);
        std::vector<test::InPacket> packets;
        for (const auto& t : host.sim->takeInTransfers()) {
            EXPECT_EQ(test::decodeTransfer(t, packets), "");
        }
        std::complex<double> v, i;
        for (const test::InPacket& p : packets) {
            if (p.address < samples.base || p.address >= samples.end()) {
                continue;
            }
            int64_t x, y;
            std::memcpy(&x, p.data.data() + 8, 8);
            std::memcpy(&y, p.data.data() + 16, 8);
            const uint32_t demod = (p.address - samples.base) / samples.stride / 2;
            (demod == 0 ? i : v) = {static_cast<double>(x), static_cast<double>(y)};
        }
        EXPECT_NE(std::abs(i), 0.0);
        return std::abs(v / i);
    };
    EXPECT_NEAR(ratio(std::chrono::milliseconds(50)), 1000.0 / 1e3, 1e-6);

    // The client's amplifier range changes to 10 k (x1): written, then taken over.
    const auto words = [](std::initializer_list<uint32_t> list) {
        std::vector<uint8_t> bytes;
        for (uint32_t v : list) {
            put32(bytes, v);
        }
        return bytes;
    };
    host.command(21, 0, words({0, 2, 2}));
    EXPECT_NEAR(ratio(std::chrono::milliseconds(100)), 1.0, 1e-6);  // staged only
    host.command(23, 0);
    EXPECT_NEAR(ratio(std::chrono::milliseconds(150)), 1000.0 / 1e4, 1e-7);
    // 100 (x10): the voltage gain counts as well.
    host.command(21, 0, words({0, 2, 0}));
    host.command(21, 0, words({0, 3, 0}));
    host.command(23, 0);
    EXPECT_NEAR(ratio(std::chrono::milliseconds(200)), 1000.0 / 1e3, 1e-6);

    // Without the amplifier the current path has its fixed gain again.
    host.sim->withArea("xports", [&](SimArea& a, SimAreaContext& ctx) {
        static_cast<SimXportArea&>(a).plug(ctx, 0, SimAccessory::kNone);
    });
    EXPECT_NEAR(ratio(std::chrono::milliseconds(250)), 1000.0 / kSimDutTransimpedanceGain, 1e-6);
}


TEST(SimStandardAreas, StatusPushCarriesTheInputsExtremesAndClipFlags) {
    // 0.5 V from output 0 across R: the voltage input sees 0.5 V, the current input 0.5 / R A
    // x 100 V/A.
    SimInstrumentOptions o;
    std::string error;
    o.deviceUnderTest = SimDeviceUnderTest::parse("R=100", error);
    ASSERT_TRUE(o.deviceUnderTest) << error;
    Host host(o);
    const SimFeatureRange& status = *host.layout.range(kSimFeatureStatus, 0);
    const SimFeatureRange& inputs = *host.layout.range(kSimFeatureSigIns, 0);
    const auto t0 = std::chrono::steady_clock::now();
    host.sim->tick(t0);
    host.writeWord(inputs.base, 29);  // both inputs on their 2 V range
    host.writeWord(inputs.base + inputs.stride, 29);
    driveFromOutput0(host, 0.5);
    auto extremes = [&](std::chrono::milliseconds at) {
        host.sim->tick(t0 + at);
        host.received();
        const std::vector<InBlock> blocks = host.read(status.base + 16, 4);
        EXPECT_EQ(blocks.size(), 1u);
        std::vector<int> bytes;
        for (uint8_t b : blocks.at(0).data) {
            bytes.push_back(static_cast<int8_t>(b));
        }
        return bytes;
    };
    // The clip bits of the flag word: 16 and 32 the outputs, 64 and 128 the inputs.
    auto clipFlags = [&]() {
        const std::vector<InBlock> blocks = host.read(status.base + 8, 4);
        EXPECT_EQ(blocks.size(), 1u);
        return blocks.at(0).data.at(0) & 0xF0u;
    };
    const SimConverterExtremes quarter = SimConverterExtremesOf(0.5, 2.0);
    EXPECT_EQ(extremes(std::chrono::milliseconds(100)),
              (std::vector<int>{quarter.min, quarter.max, quarter.min, quarter.max}));
    EXPECT_EQ(clipFlags(), 0u);
    // 10 Ohm: 5 V on the current input clips at its range.
    host.sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext&) {
        static_cast<SimDemodSampleArea&>(a).setDeviceUnderTest(
            SimDeviceUnderTest::parse("R=10", error));
    });
    EXPECT_EQ(extremes(std::chrono::milliseconds(200)),
              (std::vector<int>{-127, 127, quarter.min, quarter.max}));
    EXPECT_EQ(clipFlags(), 0x40u);
    // Without a device under test input 0 sees output 0 through the cable and input 1 the
    // 1 V test signal; what a test pushed into the block does not stay.
    host.sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext&) {
        static_cast<SimDemodSampleArea&>(a).setDeviceUnderTest(std::nullopt);
    });
    host.write(status.base + 16, {0x81, 0x7F, 0xFF, 0x01});
    const SimConverterExtremes half = SimConverterExtremesOf(1.0, 2.0);
    EXPECT_EQ(extremes(std::chrono::milliseconds(300)),
              (std::vector<int>{quarter.min, quarter.max, half.min, half.max}));
    // Input 1 on 0.5 V clips; the flag word's other bits stay as they were put there.
    host.writeWord(inputs.base + inputs.stride, 14);
    host.writeWord(status.base + 8, 0x203);
    EXPECT_EQ(extremes(std::chrono::milliseconds(400)),
              (std::vector<int>{quarter.min, quarter.max, -127, 127}));
    EXPECT_EQ(clipFlags(), 0x80u);
    EXPECT_EQ(host.read(status.base + 8, 4).at(0).data.at(1), 0x02);
}

TEST(SimStandardAreas, StatusPushCarriesTheExtremesOfTheSquareWaveTheInputsSee) {
    // A 0.85 V square wave at 100 Hz from output 0 across R = 1 k: the voltage input on its
    // 1 V range reads the square wave, 108 of 127, and does not clip (the sum of its harmonics
    // would overshoot the range at the edges); the current input, AC-coupled on 0.1 V, reads
    // the tilted square of the high-pass: 0.085 V x 2 / (1 + exp(-pi 1.6 / 100)).
    SimInstrumentOptions o;
    std::string error;
    o.deviceUnderTest = SimDeviceUnderTest::parse("R=1k", error);
    ASSERT_TRUE(o.deviceUnderTest) << error;
    Host host(o);
    const SimFeatureRange& status = *host.layout.range(kSimFeatureStatus, 0);
    const SimFeatureRange& inputs = *host.layout.range(kSimFeatureSigIns, 0);
    const SimFeatureRange& oscillators = *host.layout.range(kSimFeatureOscs, 0);
    const SimFeatureRange& mixer = *host.layout.range(kSimFeatureSigOuts, 1);
    const auto t0 = std::chrono::steady_clock::now();
    host.sim->tick(t0);
    host.writeWord(inputs.base, 10);  // 0.1 V
    host.writeWord(inputs.base + 4, 1);
    host.writeWord(inputs.base + inputs.stride, 19);  // 1 V
    const auto word = static_cast<uint64_t>(std::llround(100.0 * 0x1p48 / 210e6));
    host.writeWord(oscillators.base, static_cast<uint32_t>(word));
    host.writeWord(oscillators.base + 4, static_cast<uint32_t>(word >> 32));
    driveFromOutput0(host, 0.85);
    host.writeWord(mixer.base, 5);  // on, square
    host.sim->tick(t0 + std::chrono::milliseconds(100));
    host.received();
    const std::vector<InBlock> blocks = host.read(status.base + 16, 4);
    ASSERT_EQ(blocks.size(), 1u);
    std::vector<int> extremes;
    for (uint8_t b : blocks.at(0).data) {
        extremes.push_back(static_cast<int8_t>(b));
    }
    EXPECT_EQ(extremes, (std::vector<int>{-111, 111, -108, 108}));
    EXPECT_EQ(host.read(status.base + 8, 4).at(0).data.at(0) & 0xC0u, 0u);
}

}  // namespace
}  // namespace trlab
