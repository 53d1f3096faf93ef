#include "device/state/command_intake.h"

#include <array>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/state/command_handling.h"
#include "device/state/device_state.h"
#include "foundations/constants.h"
#include "tree/command_messages.h"
#include "tree/commands_handled.h"
#include "tree/dispatcher_tree.h"
#include "tree/value_record.h"

namespace trlab {

CommandIntake DeviceTakeCommands(impl::DeviceCore& device, std::uint32_t limit) {
    CommandIntake intake;
    // The requesters of the messages taken, reported to the tree in one go.
    std::array<std::uint16_t, 64> requesters{};
    std::size_t reported = 0;
    // The requesters' copies handled, told behind their answers (tree/commands_handled.h).
    CommandsHandledTally handled;
    const DispatcherTreePtr tree = device.deviceState ? device.deviceState->tree : nullptr;
    const auto report = [&] {
        if (!handled.empty()) {
            // A report without room is lost: its session, should its client end it, waits the
            // bound for it and says so.
            handled.write(*device.outputFifo);
        }
        if (tree) {
            tree->inputTaken(requesters.data(), reported);
        }
        reported = 0;
    };
    for (std::uint32_t i = 0; i < limit; ++i) {
        if (!device.answerRoom.hasRoom()) {
            intake.waitsForAnswerRoom = device.inputFifo->size() > 0;
            break;
        }
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> message(device.inputFifo, 0);
        if (!message.isValid()) {
            break;
        }
        const std::uint16_t requester =
            message.length() >= 8 ? readLE<std::uint16_t>(message.data() + 6) : kNoRequester;
        NodeActionMessage parsed;
        const bool wellFormed =
            NodeActionMessageParse(message.data(), message.length(), &parsed) == QX_SUCCESS;
        const QXResult_enum result =
            DeviceStateMsgHandler(device, message.data(), message.length());
        if (device.answerRoom.asksAgain(result,
                                        wellFormed && parsed.kind == NODE_ACTION_GET_VALUE)) {
            intake.waitsForAnswerRoom = true;  // not consumed
            break;
        }
        if (result != QX_SUCCESS && logging::isWanted(logging::debug)) {
            // The handler has told why (a client's failed request goes into the log summary,
            // nothing to answer yet is an expected refusal told at debug): here only where.
            deviceLog(logging::debug) << "Error in DeviceStateMsgHandler, MessageCount=" << i;
        }
        message.commit();
        ++intake.taken;
        if (!handled.note(requester)) {
            report();
            handled.note(requester);
        }
        requesters[reported++] = requester;
        if (reported == requesters.size()) {
            report();
        }
    }
    report();
    return intake;
}

}  // namespace trlab
