// The CPUS group: nodes, program upload, user registers and the kernel's flag area and
// printf window.
#include "nodegroups/cpus_and_accessories/cpus.h"

#include <gtest/gtest.h>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "nodegroups/cpus_and_accessories/cpu_printf_decoder.h"
#include "nodegroups/group_fixture.h"

namespace trlab::testing {
namespace {

// Puts the CPUS group on a fixture device from three register ranges (control, program, kernel)
// and drives it from both ends: kernel bytes are delivered as though the device had sent them,
// while clients get and set nodes. Results are checked in three places, namely the replies to
// clients, the register operations recorded in device.ops and the captured log. Building already
// leaves replies and operations behind, so the tests drain or clear them before the step they
// measure. Commands queued by a test stay unsent until the kernel's flag area reports the running
// status.
constexpr std::uint32_t kControlBase = 0x20000;
constexpr std::uint32_t kProgramBase = 0x30000;
constexpr std::uint32_t kKernelBase = 0x40000;
constexpr std::uint32_t kProgramStride = 0x1000;

class CPUsGroupTest : public GroupFixture {
  protected:
    // Passes the ranges in the order control, program, kernel. A kernelCount of 0 means "as many
    // as cpus", so a differing kernel count has to be given explicitly, as the tests with no CPU
    // and with a short kernel range do.
    QXResult_enum buildCPUs(std::uint32_t cpus, std::uint32_t kernelStride,
                            std::uint32_t kernelCount = 0) {
        kernelStride_ = kernelStride;
        return build<NodeDefs::KT5::CPUs>(
            createCPUsEPs,
            {{kControlBase, cpus, 4},
             {kProgramBase, cpus, kProgramStride},
             {kKernelBase, kernelCount == 0 ? cpus : kernelCount, kernelStride}},
            "CPUS    ");
    }

    QXResult_enum deliver(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        return DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(bytes.size()),
                                          bytes.data());
    }

    // Least significant byte first, so 0x783D2564 becomes 64 25 3D 78.
    static std::vector<std::uint8_t> le(std::uint32_t word) {
        return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
    }

    // Lays out the 128 bytes at the start of a kernel instance: load in the second word, status in
    // the third and zeros elsewhere. Two areas that differ in one argument therefore exercise the
    // change detection of that word alone.
    std::vector<std::uint8_t> flagArea(std::uint32_t load, std::uint32_t status) {
        std::vector<std::uint8_t> area(128, 0);
        writeLE<std::uint32_t>(area.data() + 4, load);
        writeLE<std::uint32_t>(area.data() + 8, status);
        return area;
    }

    // "x=%d" then 42, as two printf packets at the start of the printf window.
    std::vector<std::vector<std::uint8_t>> printfPackets(std::uint32_t window) {
        std::vector<std::uint8_t> fmt;
        auto put = [](std::vector<std::uint8_t>& v, std::uint32_t w) {
            auto b = le(w);
            v.insert(v.end(), b.begin(), b.end());
        };
        // Both packets open with the window's own address followed by the packet kind; what comes
        // after depends on the kind.
        put(fmt, window);
        put(fmt, qxRTKPrintf::kFormat);
        put(fmt, 1);
        put(fmt, 4);
        // The text is packed with its first character in the top byte: 0x78 is 'x', 0x3D '=', 0x25
        // '%' and 0x64 'd'. As the word travels low byte first, the characters arrive reversed
        // within it, and the decoder has to turn them round again.
        put(fmt, 0x783D2564);  // "x=%d"
        std::vector<std::uint8_t> arg;
        put(arg, window);
        put(arg, qxRTKPrintf::kIntegerArgument);
        put(arg, 42);
        return {fmt, arg};
    }

    std::uint32_t kernelStride_ = 0;
    LogCapture log;
};

// One range where three are needed gives a length error and leaves the tree without a child.
TEST_F(CPUsGroupTest, RangesThatDoNotFitBuildNothing) {
    EXPECT_EQ(build<NodeDefs::KT5::CPUs>(createCPUsEPs, {{kControlBase, 1, 4}}), QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
}

// Two control entries face one program entry. This mismatch comes back as an error code, unlike a
// kernel range that is too short for matching control and program counts, which throws.
TEST_F(CPUsGroupTest, UnequalCountsOrEmptyKernelRangeAreRefused) {
    EXPECT_EQ(build<NodeDefs::KT5::CPUs>(
                  createCPUsEPs,
                  {{kControlBase, 2, 4}, {kProgramBase, 1, kProgramStride}, {kKernelBase, 1, 640}}),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
}

// The values fit stride / 4 - 64 in unsigned arithmetic, capped at 64: 640 gives 160 - 64 = 96,
// capped to 64; 384 gives 96 - 64 = 32; 256 gives 0. For 128 the difference 32 - 64 becomes a huge
// number, which the cap turns into 64.
TEST_F(CPUsGroupTest, UserRegisterCountFollowsKernelStride) {
    EXPECT_EQ(CPUUserRegCount(640), 64u);
    EXPECT_EQ(CPUUserRegCount(384), 32u);
    EXPECT_EQ(CPUUserRegCount(128), 64u);  // wraps below zero
    EXPECT_EQ(CPUUserRegCount(256), 0u);
}

TEST_F(CPUsGroupTest, BuildsOneNodePerCpuAndReadsFlagAreaAndRegisters) {
    ASSERT_EQ(buildCPUs(1, 384), QX_SUCCESS);
    ASSERT_TRUE(findNode(device, "CPUS/0/WORKLOAD"));
    ASSERT_TRUE(findNode(device, "CPUS/0/PROGRAM"));
    ASSERT_TRUE(findNode(device, "CPUS/0/OUTPUT"));
    EXPECT_EQ(findNode(device, "CPUS/0/USERREGS")->childCount(), 32u);
    ASSERT_TRUE(findNode(device, "CPUS/0/USERREGS/31"));
    ASSERT_FALSE(device.ops.empty());
    // The first operation the build queues is the read of the whole 128-byte flag area, ahead of
    // anything concerning the user registers.
    EXPECT_EQ(device.ops[0].kind, OutOp::kRead);
    EXPECT_EQ(device.ops[0].address, kKernelBase);
    EXPECT_EQ(device.ops[0].length, 128u);
    EXPECT_TRUE(log.contains("UserRegsCount1=96"));
    EXPECT_TRUE(log.contains("UserRegsCount2=32"));

    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // Counts reads from the end of the flag area to the end of the stride. The 32 registers take
    // up offsets 128 to 255, so a read issued beyond register 31 would also be counted and break
    // the expected 32.
    int registerReads = 0;
    for (const OutOp& op : device.ops) {
        registerReads += op.kind == OutOp::kRead && op.address >= kKernelBase + 128 &&
                                 op.address < kKernelBase + 384
                             ? 1
                             : 0;
    }
    EXPECT_EQ(registerReads, 32);
    ASSERT_EQ(getNode(device, "CPUS/0/PROGRAM"), QX_SUCCESS);
    // Before any upload, a get on PROGRAM answers with the program stride, 4096, while OUTPUT has
    // no value to get and yields the not-handled warning.
    EXPECT_EQ(drainReplies(device).back().integer(), kProgramStride);
    EXPECT_EQ(getNode(device, "CPUS/0/OUTPUT"), QX_WARNING_NOT_HANDLED);
}

TEST_F(CPUsGroupTest, KernelStatusRunningOpensCommandChannel) {
    ASSERT_EQ(buildCPUs(1, 640), QX_SUCCESS);
    drainReplies(device);
    // Queued while the channel is still closed; the command then serves as the probe for when it
    // opens. Status 2 must leave it waiting, and status 3 must release it.
    ASSERT_EQ(queueDeviceCommand(device, nullptr, nullptr, nullptr, 19, 0, nullptr, 0), QX_SUCCESS);
    ASSERT_EQ(deliver(kKernelBase, flagArea(16777215, 2)), QX_SUCCESS);
    EXPECT_TRUE(log.contains("KT5_RTKSTATUS_INITIALIZING_USER."));
    EXPECT_TRUE(sentCommands().empty());
    std::vector<Reply> load = drainReplies(device);
    ASSERT_EQ(load.size(), 1u);
    // 16777215 is 2^24 - 1 and is published as 1.0, so the load word is scaled to a fraction of
    // that number.
    EXPECT_DOUBLE_EQ(load[0].number(), 1.0);

    ASSERT_EQ(deliver(kKernelBase, flagArea(16777215, 3)), QX_SUCCESS);
    EXPECT_TRUE(log.contains("KT5_RTKSTATUS_RUNNING."));
    EXPECT_EQ(sentCommands(), (std::vector<std::uint32_t>{19}));
    EXPECT_TRUE(drainReplies(device).empty());  // same load word: nothing published

    ASSERT_EQ(deliver(kKernelBase, flagArea(0, 4)), QX_SUCCESS);
    // The capture lives as long as the fixture, so this count spans all three deliveries and not
    // just the last.
    EXPECT_EQ(log.count("KT5_RTKFLAG_INDEX_STATUS"), 2);
}

TEST_F(CPUsGroupTest, UserRegistersOfEveryCpuAreUpdatesNotPrintfOutput) {
    // Two CPUs whose kernel stride is small enough that the printf window of instance 0
    // overlaps its user registers.
    ASSERT_EQ(buildCPUs(2, 384), QX_SUCCESS);
    drainReplies(device);
    struct Case {
        const char* path;
        std::uint32_t address;
    };
    // Registers are 4 bytes apart after the 128-byte flag area: register 31 lies at 128 + 31 * 4
    // and register 5 at 128 + 5 * 4. With a stride of 384 the printf window starts at 384 - 256 =
    // 128, exactly on register 0, which makes the first case the most direct collision.
    const Case cases[] = {
        {"CPUS/0/USERREGS/0", kKernelBase + 128},
        {"CPUS/0/USERREGS/31", kKernelBase + 128 + 124},
        {"CPUS/1/USERREGS/0", kKernelBase + 384 + 128},
        {"CPUS/1/USERREGS/5", kKernelBase + 384 + 128 + 20},
    };
    std::uint32_t value = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The increment comes before the delivery, so the registers get 101, 102, 103 and 104.
        // Each value is new to its register and must be published once; the repeat further down
        // must stay silent.
        ASSERT_EQ(deliver(c.address, le(++value)), QX_SUCCESS);
        std::vector<Reply> replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].header.epId, static_cast<std::uint32_t>(epIdAt(device, c.path)));
        EXPECT_EQ(replies[0].integer(), value);
        EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS_DROPPABLE);
        ASSERT_EQ(deliver(c.address, le(value)), QX_SUCCESS);
        EXPECT_TRUE(drainReplies(device).empty());
    }
    EXPECT_FALSE(log.contains("STDOUT"));
}

TEST_F(CPUsGroupTest, PrintfWindowFeedsTheOutputNode) {
    ASSERT_EQ(buildCPUs(1, 640), QX_SUCCESS);
    drainReplies(device);
    // The window is the last 256 bytes of the stride. With 640 it begins at offset 384, just where
    // the 64 user registers end (128 + 64 * 4), so nothing overlaps here.
    const std::uint32_t window = kKernelBase + 640 - 256;
    for (const auto& packet : printfPackets(window)) {
        ASSERT_EQ(deliver(window, packet), QX_SUCCESS);
    }
    std::vector<Reply> replies = drainReplies(device);
    // Two packets give one reply: the format is held back until its argument has arrived, and the
    // finished text is then published in one piece.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.epId, static_cast<std::uint32_t>(epIdAt(device, "CPUS/0/OUTPUT")));
    EXPECT_EQ(replies[0].header.valueType, QX_VALUE_TYPE_BYTE_ARRAY);
    EXPECT_EQ(textOf(replies[0].value), "x=42");
}

TEST_F(CPUsGroupTest, UserRegisterWritesKeepLow32Bits) {
    ASSERT_EQ(buildCPUs(1, 640), QX_SUCCESS);
    drainReplies(device);
    // -1 keeps its low 32 bits, 0xFFFFFFFF, and is echoed as the unsigned 4294967295. A double
    // loses its fraction, so 3.9 becomes 3.
    ASSERT_EQ(setInteger(device, "CPUS/0/USERREGS/2", -1), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 4294967295LL);
    ASSERT_EQ(setDouble(device, "CPUS/0/USERREGS/2", 3.9), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 3);
    // Cleared after the sets, so the write found below must come from the poll. Register 2 lies at
    // 128 + 2 * 4.
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    std::vector<OutOp> writes = writesAt(kKernelBase + 128 + 8);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().word(), 3u);
}

TEST_F(CPUsGroupTest, ProgramUploadHoldsCpuWritesSwappedChunksAndReleases) {
    ASSERT_EQ(buildCPUs(1, 640), QX_SUCCESS);
    // The channel is opened first so that the later check can show the upload closing it again.
    setCommandReady(device, true);
    drainReplies(device);
    device.ops.clear();

    // 300 bytes do not fit one 256-byte chunk, so they split into 256 and 44. The counting pattern
    // makes the byte order of each word visible.
    std::vector<std::uint8_t> program(300);
    for (std::size_t i = 0; i < program.size(); ++i) {
        program[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_EQ(setBytes(device, "CPUS/0/PROGRAM", program), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 300);
    EXPECT_FALSE(device.deviceState->Cmd.Ready);

    std::vector<OutOp> holds = writesAt(kControlBase);
    // The control word is written twice during an upload, 1 to hold the CPU and then 0 to release
    // it.
    ASSERT_EQ(holds.size(), 2u);
    EXPECT_EQ(holds[0].word(), 1u);
    EXPECT_EQ(holds[1].word(), 0u);
    std::vector<OutOp> clear = writesAt(kKernelBase);
    ASSERT_EQ(clear.size(), 1u);
    EXPECT_EQ(clear[0].data, std::vector<std::uint8_t>(128, 0));
    std::vector<OutOp> first = writesAt(kProgramBase);
    std::vector<OutOp> second = writesAt(kProgramBase + 256);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].length, 256u);
    EXPECT_EQ(second[0].length, 44u);
    // The first program word 0, 1, 2, 3 goes out as 3, 2, 1, 0, because the bytes are reversed
    // within each 32-bit word.
    EXPECT_EQ(first[0].data[0], 3);
    EXPECT_EQ(first[0].data[3], 0);
}

TEST_F(CPUsGroupTest, ProgramEdgeLengths) {
    ASSERT_EQ(buildCPUs(1, 640), QX_SUCCESS);
    drainReplies(device);
    device.ops.clear();
    ASSERT_EQ(setBytes(device, "CPUS/0/PROGRAM", {1, 2, 3, 4, 5}), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 5);
    std::vector<OutOp> words = writesAt(kProgramBase);
    ASSERT_EQ(words.size(), 1u);
    // Five bytes are padded with zeros to two words before the swap: 1 2 3 4 becomes 4 3 2 1, and
    // 5 0 0 0 becomes 0 0 0 5. The reply still counts the 5 bytes given, not the 8 written.
    EXPECT_EQ(words[0].data, (std::vector<std::uint8_t>{4, 3, 2, 1, 0, 0, 0, 5}));

    device.ops.clear();
    // One byte more than the program range holds. The set still returns success, and the refusal
    // shows in the echoed length of 0 and in the absence of any register operation.
    ASSERT_EQ(setBytes(device, "CPUS/0/PROGRAM", std::vector<std::uint8_t>(kProgramStride + 1)),
              QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 0);
    EXPECT_TRUE(device.ops.empty());

    // An empty program also echoes 0 but, unlike an oversized one, still goes through the hold and
    // release of the CPU with no program bytes in between.
    ASSERT_EQ(setBytes(device, "CPUS/0/PROGRAM", {}), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 0);
    EXPECT_TRUE(writesAt(kProgramBase).empty());
    EXPECT_EQ(writesAt(kControlBase).size(), 2u);
}

TEST_F(CPUsGroupTest, WithoutCpusTheKernelStillOpensTheChannelAndTextIsOnlyLogged) {
    // The kernel count of 1 is explicit, since the helper's default would copy the CPU count of 0
    // and leave no kernel instance to deliver to.
    ASSERT_EQ(buildCPUs(0, 640, 1), QX_SUCCESS);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    ASSERT_EQ(queueDeviceCommand(device, nullptr, nullptr, nullptr, 19, 0, nullptr, 0), QX_SUCCESS);
    ASSERT_EQ(deliver(kKernelBase, flagArea(5, 3)), QX_SUCCESS);
    EXPECT_EQ(sentCommands(), (std::vector<std::uint32_t>{19}));
    const std::uint32_t window = kKernelBase + 640 - 256;
    for (const auto& packet : printfPackets(window)) {
        ASSERT_EQ(deliver(window, packet), QX_SUCCESS);
    }
    EXPECT_TRUE(log.contains("STDOUT: \"x=42\""));
    // There is no OUTPUT node to publish the text and no WORKLOAD node for the load word 5, so
    // clients hear nothing.
    EXPECT_TRUE(drainReplies(device).empty());
}

TEST_F(CPUsGroupTest, KernelRangeShorterThanCpusFailsToBuild) {
    // Control and program agree on two CPUs, so their counts pass; the second CPU then has no
    // kernel instance, and the build throws instead of returning an error code.
    EXPECT_THROW(buildCPUs(2, 640, 1), QXException);
}

}  // namespace
}  // namespace trlab::testing
