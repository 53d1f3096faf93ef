/*
 * Drives a simulated instrument with text command lines and checks both the answer text and the
 * state the command leaves behind. Each line goes through the fixture's `run` to the rack, which
 * finds the instrument by name; the tests then look at that same instrument through `sim_`, its
 * sample area or the packets it queued. An accepted command ends its answer with "OK", after
 * report lines if it has some, while a refused one gives a single "ERR" line. Host traffic is fed
 * straight in with `outData` and taken out with `takeInTransfers`, so no driver layer is involved.
 * Taking the transfers empties the queue, so tests that count blocks drain it first.
 */
#include "sim/sim_control_protocol.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <sstream>

#include "in_stream_decoder.h"
#include "sim/areas/sim_demod_sample_area.h"

namespace trlab {
namespace {

// Gives each test its own temporary folder and a rack with one instrument, kt5-7, added but not
// yet plugged.
class SimControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/verodove-simcontrol-XXXXXX";
        // mkdtemp replaces the X's in the array itself, so `tmpl` must be writable and holds the
        // real folder name only after this call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
        rack_ = std::make_unique<SimRack>(folder_);
        SimInstrumentOptions o;
        o.name = "kt5-7";
        o.serial = 7;
        sim_ = rack_->add(o);
        ASSERT_NE(sim_, nullptr);
        EXPECT_EQ(rack_->add(o), nullptr);  // names are unique
    }
    void TearDown() override {
        // The rack goes before its folder is deleted. `sim_` still shares ownership, so the
        // instrument itself can live on until the fixture is destroyed.
        rack_.reset();
        std::error_code ec;
        // The error_code overload reports a failed delete through `ec` instead of throwing out of
        // the teardown.
        std::filesystem::remove_all(folder_, ec);
    }
    std::string run(const std::string& line) { return SimControlExecute(*rack_, line); }

    std::filesystem::path folder_;
    std::unique_ptr<SimRack> rack_;
    std::shared_ptr<SimInstrument> sim_;
};

TEST_F(SimControlTest, CommandsSteerTheInstrument) {
    EXPECT_EQ(run("list"), "kt5-7 serial=7 type=KT5LI plugged=0 image=1\nOK\n");
    EXPECT_EQ(run("plug kt5-7"), "OK\n");
    // Being plugged shows as an entry in the rack's folder that bears the instrument's name;
    // unplugging removes it again.
    EXPECT_TRUE(std::filesystem::exists(folder_ / "kt5-7"));
    EXPECT_EQ(run("unplug kt5-7"), "OK\n");
    EXPECT_FALSE(std::filesystem::exists(folder_ / "kt5-7"));

    EXPECT_EQ(run("image kt5-7 off"), "OK\n");
    EXPECT_FALSE(sim_->imageRunning());
    EXPECT_EQ(run("image kt5-7 on"), "OK\n");
    EXPECT_EQ(run("delay kt5-7 250"), "OK\n");
    EXPECT_EQ(sim_->answerDelay().count(), 250);
    EXPECT_EQ(run("ioctlfail kt5-7 0x801 on"), "OK\n");
    EXPECT_EQ(sim_->ioctl(SimIoctlCode(0x801), {})[1], 1);
    // The full control code names the same ioctl as its short function number: bits 2 to 13 of
    // 0x43226004 are 0x2004 >> 2 = 0x801. So this clears the failure that was set by the short
    // form above.
    EXPECT_EQ(run("ioctlfail kt5-7 0x43226004 off"), "OK\n");
    EXPECT_EQ(sim_->ioctl(SimIoctlCode(0x801), {})[1], 0);
    EXPECT_EQ(run("ioctlfail kt5-7 all on"), "OK\n");
    // 0x804 was never named on its own, so its failure can only come from `all`.
    EXPECT_EQ(sim_->ioctl(SimIoctlCode(0x804), {})[1], 1);
    EXPECT_EQ(run("mute kt5-7 on"), "OK\n");
    EXPECT_EQ(run("fault kt5-7 address"), "OK\n");
    EXPECT_EQ(run("crcfail kt5-7 2"), "OK\n");

    // Two packets in one buffer. The second little-endian word holds the byte count, with bit 0
    // set for a write: 5 is a write of 4 bytes, 8 a read of 8 bytes. The address word follows,
    // then the data if it is a write.
    const uint8_t packets[] = {0x47, 0x5A, 0,    0,    5, 0, 0, 0, 0x10, 0, 0,    0, 0xAB, 0xCD,
                               0xEF, 0x01, 0x47, 0x5A, 0, 0, 8, 0, 0,    0, 0x20, 0, 0,    0};
    sim_->outData(packets);
    // The trace records requests even while the instrument is muted, one line each in the order
    // received.
    EXPECT_EQ(run("trace kt5-7"), "W 0x00000010 abcdef01\nR 0x00000020 8\nOK\n");
    EXPECT_EQ(run("cleartrace kt5-7"), "OK\n");
    EXPECT_EQ(run("trace kt5-7"), "OK\n");

    // The user program prints: two packets reach the IN stream (the stream is not muted).
    EXPECT_EQ(run("mute kt5-7 off"), "OK\n");
    // Throws away whatever is already queued, so that the one transfer counted below is the
    // printed text.
    sim_->takeInTransfers();
    EXPECT_EQ(run("print kt5-7 value = 42  "), "OK\n");
    const auto transfers = sim_->takeInTransfers();
    ASSERT_EQ(transfers.size(), 1u);
    // The four letters form the word 0x76616C75, which goes out least significant byte first and
    // so reads "ulav" in the raw stream.
    const std::string bytes(transfers[0].begin(), transfers[0].end());
    // "valu" packed most significant byte first, as the host unpacks it.
    EXPECT_NE(bytes.find("ulav"), std::string::npos);
}

TEST_F(SimControlTest, SignalAuxInAndDioSetWhatTheDemodulatorSamplesCarry) {
    // The noise argument may be left out; the next line gives all four, and those are the values
    // checked below.
    EXPECT_EQ(run("signal kt5-7 0.25 1e3 -1.5"), "OK\n");
    EXPECT_EQ(run("signal kt5-7 0.25 1e3 -1.5 0.001"), "OK\n");
    EXPECT_EQ(run("auxin kt5-7 1.5 -2"), "OK\n");
    EXPECT_EQ(run("dio kt5-7 0x3"), "OK\n");
    sim_->withArea("demod-samples", [](SimArea& a, SimAreaContext&) {
        // The cast is unchecked, so the area name and the type here must be kept in step.
        const SimTestSignal& s = static_cast<SimDemodSampleArea&>(a).signal();
        EXPECT_EQ(s.amplitude, 0.25);
        EXPECT_EQ(s.frequency, 1000.0);
        EXPECT_EQ(s.phase, -1.5);
        EXPECT_EQ(s.noise, 0.001);
    });
    // Covers a missing phase, a word for a number, negative noise, a frequency that is not a
    // number, a single aux level and a DIO word that needs 33 bits.
    for (const char* bad : {"signal kt5-7 0.25 1e3", "signal kt5-7 x 1e3 0", "signal kt5-7 1 1 0 -1",
                            "signal kt5-7 1 nan 0", "auxin kt5-7 1", "dio kt5-7 0x100000000"}) {
        EXPECT_EQ(run(bad).rfind("ERR ", 0), 0u) << bad;
    }
}

TEST_F(SimControlTest, DutSetsAndRemovesTheDeviceUnderTest) {
    // Reads the network back as text, with "none" when no device is set. If the callback did not
    // run, the text would stay empty and match none of the expected values.
    auto dut = [&] {
        std::string text;
        sim_->withArea("demod-samples", [&](SimArea& a, SimAreaContext&) {
            const auto& d = static_cast<SimDemodSampleArea&>(a).deviceUnderTest();
            text = d ? d->text() : "none";
        });
        return text;
    };
    EXPECT_EQ(run("dut kt5-7 R=1k||C=100n"), "OK\n");
    EXPECT_EQ(dut(), "R=1k||C=100n");
    // The network may contain spaces, so it spans several words of the line.
    EXPECT_EQ(run("dut kt5-7 R=10 + L=1m"), "OK\n");
    EXPECT_EQ(dut(), "R=10 + L=1m");
    for (const char* bad : {"dut kt5-7", "dut kt5-7 R=1k||", "dut kt5-7 Q=1"}) {
        EXPECT_EQ(run(bad).rfind("ERR ", 0), 0u) << bad;
    }
    EXPECT_EQ(dut(), "R=10 + L=1m");  // a refused network leaves the one before
    EXPECT_EQ(run("dut kt5-7 off"), "OK\n");
    EXPECT_EQ(dut(), "none");
}

// The blocks the instrument sent since the last call.
std::vector<test::InBlock> sentBlocks(SimInstrument& sim) {
    // Packets from all transfers are gathered before joining, so a block whose packets lie in
    // different transfers is still put together. An empty string from the decoder means no error.
    std::vector<test::InPacket> packets;
    for (const auto& transfer : sim.takeInTransfers()) {
        EXPECT_EQ(test::decodeTransfer(transfer, packets), "");
    }
    return test::joinBlocks(packets);
}

TEST_F(SimControlTest, PushSendsTheBlockAndKeepsItInTheRegisterStore) {
    sim_->takeInTransfers();
    // The hex digits are bytes in sending order, two digits each, with no swapping within a word.
    EXPECT_EQ(run("push kt5-7 0x08100010 0004000101020304"), "OK\n");
    std::vector<test::InBlock> blocks = sentBlocks(*sim_);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, 0x08100010u);
    EXPECT_EQ(blocks[0].data,
              (std::vector<uint8_t>{0x00, 0x04, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}));

    // While muted nothing is sent, but the registers change: the host's read agrees.
    EXPECT_EQ(run("mute kt5-7 on"), "OK\n");
    EXPECT_EQ(run("push kt5-7 0x08100010 00080001"), "OK\n");
    EXPECT_TRUE(sentBlocks(*sim_).empty());
    EXPECT_EQ(run("mute kt5-7 off"), "OK\n");
    // A read of 4 bytes at 0x08100010, the address least significant byte first.
    const uint8_t readRequest[] = {0x47, 0x5A, 0, 0, 4, 0, 0, 0, 0x10, 0, 0x10, 0x08};
    sim_->outData(readRequest);
    blocks = sentBlocks(*sim_);
    // Exactly one block: the answer to the read. The push made while muted was dropped, not held
    // back until unmuting.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].data, (std::vector<uint8_t>{0x00, 0x08, 0x00, 0x01}));
}

TEST_F(SimControlTest, BadLinesGetAClearError) {
    // Among the push lines, "abc" has an odd number of digits, "001122" is not a whole number of
    // 4-byte words, and four bytes from 0x13FFFFFE would run to 0x14000001.
    for (const char* line :
         {"", "bogus", "plug", "plug kt5-8", "image kt5-7 maybe", "fault kt5-7 everything",
          "ioctlfail kt5-7 0x0 on", "ioctlfail kt5-7 zz on", "delay kt5-7 -1",
          "delay kt5-7 99999999", "crcfail kt5-7", "unplug kt5-7 now", "push kt5-7 0x10",
          "push kt5-7 0x10 abc", "push kt5-7 0x10 001122", "push kt5-7 0x10 zz",
          "push kt5-7 0x10 \"\"", "push kt5-7 0x13FFFFFE 00112233", "push kt5-7 -4 00",
          "accessory kt5-7", "accessory kt5-7 x tamp", "accessory kt5-7 0 amp",
          "accessory kt5-7 2 tamp", "accessory kt5-7 9", "accessory kt5-7 0 tamp now"}) {
        const std::string answer = run(line);
        EXPECT_EQ(answer.rfind("ERR ", 0), 0u) << line << " -> " << answer;
        // The first newline must also be the last character, so the error is one line even when it
        // quotes the input.
        EXPECT_EQ(answer.find('\n'), answer.size() - 1) << line;
    }
}

// `help` names every command the socket takes, each once, with its arguments; a name it lists
// is never answered as unknown.
TEST_F(SimControlTest, HelpListsEveryCommand) {
    const std::string help = run("help");
    // Without this guard a shorter answer would make `size() - 3` wrap around and `substr` throw.
    ASSERT_GE(help.size(), 3u);
    EXPECT_EQ(help.substr(help.size() - 3), "OK\n");
    std::istringstream lines(help.substr(0, help.size() - 3));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // A command without arguments has no space; `find` then gives npos and the whole line is
        // the name.
        const std::string name = line.substr(0, line.find(' '));
        EXPECT_TRUE(names.insert(name).second) << "listed twice: " << line;
        // The arguments are deliberately poor: any answer will do, errors included, as long as the
        // name itself is recognised.
        EXPECT_EQ(run(name + " kt5-7 ?").rfind("ERR unknown command", 0), std::string::npos)
            << line;
    }
    for (const char* name : {"list", "help", "plug", "push", "signal", "dut", "accessory",
                             "samplerate", "timestamp", "cmdfault", "echofault"}) {
        EXPECT_EQ(names.count(name), 1u) << name << " missing from\n" << help;
    }
    EXPECT_NE(help.find("dut <name> <network>|off"), std::string::npos) << help;
    EXPECT_NE(help.find("accessory <name> <port> [none|camp|tamp]"), std::string::npos) << help;
    // A name must match in full; beginning with a known command is not enough.
    EXPECT_EQ(run("helpme"), "ERR unknown command helpme\n");
}

TEST_F(SimControlTest, InputAndEchoCommandsCheckWhatTheyAreGiven) {
    // The answers are compared in full, so a change of wording in an error message has to be made
    // here too.
    const std::pair<const char*, const char*> cases[] = {
        {"echofault kt5-7 drop", "OK\n"},
        {"echofault kt5-7 reorder", "OK\n"},
        {"echofault kt5-7 none", "OK\n"},
        {"echofault kt5-7 twice", "ERR unknown echo fault twice\n"},
        {"auxlevel kt5-7 0 1 -2.5", "OK\n"},
        {"auxlevel kt5-7 0 2 1", "ERR no such aux input\n"},
        {"auxlevel kt5-7 0 0 nan", "ERR bad level auxlevel kt5-7 0 0 nan\n"},
        {"dioapply kt5-7 0 0xFF00", "OK\n"},
        {"dioapply kt5-7 5 1", "ERR no such DIO port\n"},
        {"dioapply kt5-7 0 0x100000000", "ERR bad word 0x100000000\n"},
        {"samplerate kt5-7 auxins 1000", "OK\n"},
        {"samplerate kt5-7 dios 0", "OK\n"},
        {"samplerate kt5-7 dios -1", "ERR bad rate -1\n"},
        {"samplerate kt5-7 scopes 5", "ERR bad command: samplerate kt5-7 scopes 5\n"},
        {"timestamp kt5-7 281474976000000", "OK\n"},
        {"timestamp kt5-7 soon", "ERR bad command: timestamp kt5-7 soon\n"},
    };
    // `run` returns a std::string, so the comparison with the `const char*` is by content, not by
    // pointer.
    for (auto [line, answer] : cases) {
        EXPECT_EQ(run(line), answer) << line;
    }
}

TEST_F(SimControlTest, AccessoryPlugsAndReportsAnAmplifier) {
    // Without a kind the command only reports; with one it plugs that amplifier into the port.
    EXPECT_EQ(run("accessory kt5-7 1"), "plugged=none\nOK\n");
    EXPECT_EQ(run("accessory kt5-7 1 camp"), "OK\n");
    EXPECT_EQ(run("accessory kt5-7 1"), "plugged=camp\nOK\n");
    EXPECT_EQ(run("accessory kt5-7 0 tamp"), "OK\n");
    // A tamp is reported with its ten registers, whereas the camp above gives only its kind. Each
    // port keeps its own accessory.
    EXPECT_EQ(run("accessory kt5-7 0"),
              "plugged=tamp\nreg0=0\nreg1=32767\nreg2=1\nreg3=1\nreg4=1\nreg5=32767\n"
              "reg6=1\nreg7=1\nreg8=1\nreg9=32767\nOK\n");
}

}  // namespace
}  // namespace trlab
