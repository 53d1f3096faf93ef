/*
 * Builds the nodes of the real-time CPUs and moves data between them and three device ranges:
 * control, program and kernel. createCPUsEPs creates the endpoints and installs the kernel range's
 * callback, which sends printf packets to the decoder and flag words to WORKLOAD or the status
 * handling. The RtkRecord shared by that callback and the decoder's sink tells them which
 * endpoints to feed. Writing PROGRAM holds the CPU, sends the program in chunks and releases it;
 * the command channel stays closed until the kernel reports that it runs. User registers go
 * through the shadow-word functions.
 */
#include "nodegroups/cpus_and_accessories/cpus.h"

#include <algorithm>
#include <vector>

#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/command_handling.h"
#include "device/state/device_command.h"
#include "device/state/device_poll.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/cpus_and_accessories/cpu_printf_decoder.h"
#include "nodegroups/encoded_word_callbacks.h"
#include "tree/node_definition.h"
#include "tree/value_record.h"

namespace trlab::NodeDefs::KT5::CPUsNodes {

VERODOVE_NODE_DEFINITION(Instance, kInstance, "", 1, 312);
VERODOVE_NODE_DEFINITION(Workload, kPlain, "WORKLOAD", 1, 313);
VERODOVE_NODE_DEFINITION(Program, kPlain, "PROGRAM", 2, 314);
VERODOVE_NODE_DEFINITION(Output, kPlain, "OUTPUT", 3, 315);
VERODOVE_NODE_DEFINITION(UserRegs, kPlain, "USERREGS", 4, 316);
VERODOVE_NODE_DEFINITION(UserRegChannel, kInstance, "", 1, 317);

void Instance::describe(TreeNode& node) {
    node.setProperty("short", "Node for one real-time CPU.");
}

void Workload::describe(TreeNode& node) {
    node.setProperty("precision", std::int64_t{3});
    node.setProperty("short", "Usage of the processor-time.");
    node.setProperty("read", "double");
    // The limits follow from workloadOfWord: a word of 0 gives 0 and 2^24 - 1 gives 1.
    node.setProperty("from", 0.0);
    node.setProperty("to", 1.0);
}

void Program::describe(TreeNode& node) {
    node.setProperty("short", "Node to write user programs in.");
    node.setProperty("write", "byte array");
}

void Output::describe(TreeNode& node) {
    node.setProperty("short", "Node which streams output of the user-program.");
    node.setProperty("stream", "byte array");
}

void UserRegs::describe(TreeNode& node) {
    node.setProperty("short", "General purpose registers to transfer data.");
}

void UserRegChannel::describe(TreeNode& node) {
    node.setProperty("setting", true);
    node.setProperty("short", "General purpose register.");
    node.setProperty("read", "integer");
    node.setProperty("write", "integer");
}

}  // namespace trlab::NodeDefs::KT5::CPUsNodes

namespace trlab {
namespace {

namespace Defs = NodeDefs::KT5::CPUsNodes;

// The double nearest 1 / (2^24 - 1): a load word of 2^24 - 1 is a fully used processor.
constexpr double kWorkloadScale = 5.960464832810452e-08;

double workloadOfWord(std::uint32_t word) {
    // The result is not clamped: 2^23 gives about 0.5, and a word above 2^24 - 1 gives more than
    // 1.
    return static_cast<double>(word) * kWorkloadScale;
}

// The device's real-time kernel record: which WORKLOAD and OUTPUT nodes the flag area and
// the printf window feed, and the printf decoder. The kernel range's item callback holds it.
struct RtkRecord {
    // -1 means that no endpoint has been created yet; the decoder's sink tests outputEPId for this
    // before it sends.
    int workloadEPId = -1;
    int outputEPId = -1;
    // Sets the lowest offset at which the printf window may begin, see onRTKAreaUpdate.
    std::uint32_t userRegCount = 0;
    qxRTKPrintf printf;
};

// PROGRAM's aux block.
struct ProgramAux {
    // The control item is kept as its index in the feature map and looked up again at each hold or
    // release.
    std::int32_t controlRow;
    // The largest program in bytes that a write accepts, and the value a read of PROGRAM reports.
    std::uint32_t programStride;
    // Start of the flag area that CPUSetHold clears.
    std::uint32_t kernelBase;
};

bool readProgramAux(const DeviceStateEPNode& node, ProgramAux* aux) {
    // The block is three little-endian words at offsets 0, 4 and 8, as createCPUInstanceEPs writes
    // them; both places must change together. A shorter block leaves *aux untouched.
    if (node.aux.size() < 12) {
        return false;
    }
    aux->controlRow = readLE<std::int32_t>(node.aux.data());
    aux->programStride = readLE<std::uint32_t>(node.aux.data() + 4);
    aux->kernelBase = readLE<std::uint32_t>(node.aux.data() + 8);
    return true;
}

// Holds (hold true) or releases the CPU of the PROGRAM node; the command channel is closed
// in both cases and opens again when the kernel reports that it runs.
QXResult_enum CPUSetHold(impl::DeviceCore& device, const DeviceStateEPNodePtr& program,
                         const ProgramAux& aux, bool hold) {
    // The address is resolved before anything is queued, so a failure here changes neither the CPU
    // nor the command channel.
    const FeatureItem* control = FeatureMapGetItem(&device.deviceState->featureMap, aux.controlRow);
    if (control == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    std::uint32_t address = 0;
    const QXResult_enum result = FeatureMapItemAddress(
        control, program->instance, static_cast<std::uint32_t>(program->offset), &address);
    if (result != QX_SUCCESS) {
        return result;
    }
    // Four zero bytes release the CPU; setting the first makes the little-endian word 1, which
    // holds it.
    std::uint8_t value[4] = {};
    if (hold) {
        value[0] = 1;
        setCommandReady(device, false);
        // The flags are cleared ahead of the hold word. A status of 3 left from the previous
        // program would otherwise still read as running and open the command channel.
        const std::vector<std::uint8_t> zeros(kCPUFlagAreaBytes, 0);
        device.queueWriteBegin(aux.kernelBase, kCPUFlagAreaBytes);
        device.queueWriteData(zeros.data(), kCPUFlagAreaBytes);
    }
    device.queueWriteBegin(address, 4);
    device.queueWriteData(value, 4);
    device.flush();
    setCommandReady(device, false);
    return QX_SUCCESS;
}

void logKernelStatus(impl::DeviceCore& device, std::uint32_t status) {
    static const char* const kStatus[] = {
        "KT5_RTKFLAG_INDEX_STATUS: KT5_RTKSTATUS_NONE.",
        "KT5_RTKFLAG_INDEX_STATUS: KT5_RTKSTATUS_INITIALIZING_RTK.",
        "KT5_RTKFLAG_INDEX_STATUS: KT5_RTKSTATUS_INITIALIZING_USER.",
        "KT5_RTKFLAG_INDEX_STATUS: KT5_RTKSTATUS_RUNNING.",
    };
    // Guards the table lookup below, as the status comes straight from the device.
    if (status > 3) {
        return;
    }
    deviceLog(logging::debug, kStatus[status]);
    // Status 3 is what opens the command channel again after CPUSetHold has closed it.
    if (status == 3) {
        setCommandReady(device, true);
    }
}

// Item callback of the kernel range. Only instance 0 carries the flag area and the printf
// window; the user registers in between (and those of every other CPU) are left to the
// register map, so that a register read never reaches the printf decoder.
QXResult_enum onRTKAreaUpdate(impl::DeviceCore& device, RtkRecord& record, FeatureItem* item,
                              std::uint32_t address, std::uint32_t instance,
                              const std::uint8_t* data, std::uint32_t length) {
    // An address below the base would wrap in the unsigned subtraction that follows.
    if (instance != 0 || length == 0 || address < item->base) {
        return QX_SUCCESS;
    }
    const std::uint32_t offset = address - item->base;
    const std::uint32_t stride = item->stride;
    const std::uint64_t userRegEnd = kCPUFlagAreaBytes + std::uint64_t{4} * record.userRegCount;
    // The window is the last kCPUPrintfWindowBytes of the stride, but never starts before the end
    // of the user registers. If the two would overlap, the registers win and the window shrinks.
    const std::uint64_t windowStart = std::max<std::uint64_t>(
        stride >= kCPUPrintfWindowBytes ? stride - kCPUPrintfWindowBytes : 0, userRegEnd);
    if (offset >= windowStart && offset < stride) {
        // Cut at the end of this instance, so the decoder does not read bytes that belong to the
        // next one.
        const std::uint32_t inWindow = std::min(length, stride - offset);
        return record.printf.handlePacket(address, data, inWindow);
    }
    // What lies between the flag area and the window are user registers, which are not handled
    // here.
    if (offset >= kCPUFlagAreaBytes) {
        return QX_SUCCESS;
    }
    // A block may start inside the flag area, so the index is that of its first word: offset 4
    // starts at word 1.
    std::uint32_t index = offset / 4;
    // An incomplete word at the end is ignored. A block of 12 bytes at offset 0 holds words 0, 1
    // and 2: the first is skipped, the second is the load and the third the status.
    for (std::uint32_t at = 0; at + 4 <= length && index < 32; at += 4, ++index) {
        if (index == 1) {
            DeviceStateEPNodePtr workload =
                DeviceStateEPNodesGet(device.deviceState->epNodes, record.workloadEPId);
            if (workload && workload->updateData) {
                // An error from the node ends the pass, so a status word later in the same block
                // is then not looked at.
                const QXResult_enum result = workload->updateData(device, workload, data + at, 4);
                if (result != QX_SUCCESS) {
                    return result;
                }
            }
        } else if (index == 2) {
            logKernelStatus(device, readLE<std::uint32_t>(data + at));
        }
    }
    return QX_SUCCESS;
}

QXResult_enum createCPUInstanceEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                   const std::shared_ptr<TreeNode>& cpu, std::uint32_t c,
                                   FeatureItem* control, FeatureItem* program, FeatureItem* kernel,
                                   RtkRecord& record) {
    const int instance = static_cast<int>(c);
    // The endpoint is created on the control item, but its values come from the kernel's flag
    // area: onRTKAreaUpdate finds it by the id stored in the record and calls updateData directly.
    DeviceStateEPNodePtr workload =
        DeviceStateCreateEP<Defs::Workload>(device, group, cpu, 4, 0, control, instance, 0, -1);
    workload->readData = CPUWorkloadReadData;
    workload->updateData = CPUWorkloadUpdateData;
    storeWord(*workload, 0);
    record.workloadEPId = workload->epId;

    DeviceStateEPNodePtr programNode =
        DeviceStateCreateEP<Defs::Program>(device, group, cpu, 0, 0, program, instance, 0, -1);
    programNode->readData = CPUProgramReadData;
    programNode->writeByteArray = CPUProgramWriteData;
    std::uint8_t aux[12];
    // Order and widths must match readProgramAux.
    writeLE<std::int32_t>(aux, FeatureMapItemIndex(&device.deviceState->featureMap, control));
    writeLE<std::uint32_t>(aux + 4, program->stride);
    writeLE<std::uint32_t>(aux + 8, kernel->base);
    DeviceStateEPNodeSetAux(device, programNode, sizeof aux, aux);

    DeviceStateEPNodePtr output =
        DeviceStateCreateEP<Defs::Output>(device, group, cpu, 0, 0, program, instance, 0, -1);
    // OUTPUT gets no callbacks here; printed text reaches its subscribers through the decoder's
    // sink, which uses this id.
    record.outputEPId = output->epId;

    const std::uint32_t words = kernel->stride / 4;
    deviceLog(logging::debug, "UserRegsCount1=" + std::to_string(words));
    deviceLog(logging::debug, "UserRegsCount2=" + std::to_string(words - 64u));
    const std::uint32_t userRegCount = CPUUserRegCount(kernel->stride);
    record.userRegCount = userRegCount;

    const std::shared_ptr<TreeNode> userRegs = addTreeNode<Defs::UserRegs>(cpu);
    for (std::uint32_t m = 0; m < userRegCount; ++m) {
        // Register m lies 4 * m bytes behind the flag area of this CPU's kernel instance, so
        // register 3 is at kCPUFlagAreaBytes + 12.
        DeviceStateEPNodePtr reg = DeviceStateCreateEP<Defs::UserRegChannel>(
            device, group, userRegs, 4, 4, kernel, instance,
            static_cast<int>(kCPUFlagAreaBytes + 4 * m), -1);
        DeviceStateWireRegisterEP(*reg, CPUUserRegUpdateData, CPUUserRegReadData,
                                  CPUUserRegWriteData);
        storeWord(*reg, 0);
        // Asks for the register's present value, as the stored word is just the 0 set above.
        DeviceStateRequestRead(device, reg->epId);
    }
    return QX_SUCCESS;
}

}  // namespace

std::uint32_t CPUUserRegCount(std::uint32_t kernelStride) {
    // The first 64 words of a kernel instance are not user registers, and at most 64 of the rest
    // are offered: a stride of 384 bytes has 96 words and gives 32 registers, 1024 bytes has 256
    // words and gives 64.
    const std::uint32_t count = kernelStride / 4 - 64u;
    return std::min<std::uint32_t>(count, 64);
}

QXResult_enum createCPUsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t /*version*/,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    // The ranges must come as control, program, kernel. Control and program need equal counts
    // because CPU c uses instance c of both. The range count is tested first, so the items are not
    // read when it is wrong.
    if (rangeCount != 3 || items[0]->count != items[1]->count || items[2]->count == 0) {
        return QX_ERROR_LENGTH;
    }
    FeatureItem* control = items[0];
    FeatureItem* program = items[1];
    FeatureItem* kernel = items[2];

    auto record = std::make_shared<RtkRecord>();
    // The decoder lives inside the record, so a shared pointer in its sink would make the record
    // own itself and it would never be freed.
    std::weak_ptr<RtkRecord> weak = record;
    record->userRegCount = CPUUserRegCount(kernel->stride);
    record->printf = qxRTKPrintf([&device, weak](const std::string& text) {
        std::shared_ptr<RtkRecord> r = weak.lock();
        // Text that has no node to go to is dropped and still counts as delivered.
        if (!r || r->outputEPId < 0) {
            return QX_SUCCESS;
        }
        // Printed text answers no request, hence tag 0 and kNoRequester; it goes to the
        // subscribers of OUTPUT.
        return ReturnParamValueByteArray(
            device.outputFifo, 0, kNoRequester, static_cast<std::uint32_t>(r->outputEPId),
            QX_REPLY_TO_SUBSCRIBERS, reinterpret_cast<const std::uint8_t*>(text.data()),
            static_cast<std::uint32_t>(text.size()));
    });

    for (std::uint32_t c = 0; c < control->count; ++c) {
        const std::shared_ptr<TreeNode> cpu = addTreeNode<Defs::Instance>(root);
        const QXResult_enum result =
            createCPUInstanceEPs(device, group, cpu, c, control, program, kernel, *record);
        if (result != QX_SUCCESS) {
            return result;
        }
    }

    // The callback's shared pointer keeps the record alive after this function returns. It is
    // installed after the loop, when the record's endpoint ids are filled in.
    kernel->callback = [record](impl::DeviceCore& d, FeatureItem* item, std::uint32_t address,
                                std::uint32_t instance, const std::uint8_t* data,
                                std::uint32_t length) {
        return onRTKAreaUpdate(d, *record, item, address, instance, data, length);
    };
    // Fetches the flag area once at the start. The answer comes through the callback above, so a
    // kernel that already runs opens the command channel without a program being written.
    device.queueRequestData(kernel->base, kCPUFlagAreaBytes);
    device.flush();
    return QX_SUCCESS;
}

QXResult_enum CPUWorkloadReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB) {
    return readEncodedWord<workloadOfWord>(device, node, tagA, tagB);
}

QXResult_enum CPUWorkloadUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length) {
    return updateEncodedWord<workloadOfWord>(device, node, data, length);
}

QXResult_enum CPUProgramReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    ProgramAux aux{};
    if (!readProgramAux(*node, &aux)) {
        return QX_WARNING_NOT_HANDLED;
    }
    // A read does not return the program itself but the space there is for one.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, aux.programStride);
}

QXResult_enum CPUProgramWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, const std::uint8_t* bytes,
                                  std::uint32_t length) {
    ProgramAux aux{};
    if (!readProgramAux(*node, &aux)) {
        return QX_WARNING_NOT_HANDLED;
    }
    // A program that is too long is refused before the CPU is held: nothing is sent to the device,
    // and the reply carries 0 as the length written.
    if (length > aux.programStride) {
        return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                       QX_REPLY_TO_SUBSCRIBERS, 0);
    }
    // Resolved before the hold, so that a bad address cannot leave the CPU stopped.
    const FeatureItem* program = FeatureMapGetItem(&device.deviceState->featureMap, node->row);
    std::uint32_t address = 0;
    QXResult_enum result = FeatureMapItemAddress(
        program, node->instance, static_cast<std::uint32_t>(node->offset), &address);
    if (result != QX_SUCCESS) {
        return result;
    }
    // The CPU must be held before the first chunk goes out, or it would run while its program is
    // being overwritten.
    result = CPUSetHold(device, node, aux, true);
    if (result != QX_SUCCESS) {
        return result;
    }
    // The CPU reads its program as big-endian words.
    std::vector<std::uint8_t> words((static_cast<std::size_t>(length) + 3) / 4 * 4, 0);
    if (length > 0) {
        std::copy(bytes, bytes + length, words.begin());
    }
    // Swapping follows the padding so that a partial last word is reversed as a whole: of 5 bytes,
    // the fifth ends up at index 7 with zeros at 4 to 6.
    for (std::size_t i = 0; i < words.size(); i += 4) {
        std::swap(words[i], words[i + 3]);
        std::swap(words[i + 1], words[i + 2]);
    }
    // Each chunk is a write of its own and is flushed before the next is queued; the last one
    // carries the remainder.
    for (std::size_t sent = 0; sent < words.size(); sent += kCPUProgramChunkBytes) {
        const auto chunk = static_cast<std::uint32_t>(
            std::min<std::size_t>(kCPUProgramChunkBytes, words.size() - sent));
        device.queueWriteBegin(address + static_cast<std::uint32_t>(sent), chunk);
        device.queueWriteData(words.data() + sent, chunk);
        device.flush();
    }
    // Released only after the last chunk has been flushed, so the CPU does not start on a partly
    // written program.
    result = CPUSetHold(device, node, aux, false);
    if (result != QX_SUCCESS) {
        return result;
    }
    // Reports the client's own length, without the padding. The reply does not mean that the
    // program runs yet; that is known once status 3 arrives.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, length);
}

QXResult_enum CPUUserRegReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    return ShadowWordReadData(device, node, tagA, tagB);
}

QXResult_enum CPUUserRegWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                  std::int64_t integer) {
    // Keeps the low 32 bits, so a client's -1 is written as 0xFFFFFFFF. The floating-point form of
    // the value is ignored.
    return ShadowWordSet(device, node, tagA, tagB, static_cast<std::uint32_t>(integer));
}

QXResult_enum CPUUserRegUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t word = 0;
    // A block that does not deliver a word is refused, and the stored register value is left
    // alone.
    if (!deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    return ShadowWordUpdate(device, node, word, QX_REPLY_TO_SUBSCRIBERS_DROPPABLE);
}

}  // namespace trlab
