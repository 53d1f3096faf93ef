/*
 * Holds echo values in order and lets one at a time wait for its reply. queueEcho appends,
 * takeNextEcho hands out the front entry and marks it pending, and matchEcho removes it when a
 * reply arrives. Only the front is ever marked, so a pending entry blocks those behind it.
 */
#include "nodegroups/system/echo_queue.h"

#include <string>

#include "device/device_log.h"
#include "foundations/log_summary.h"

namespace trlab {

NodeCustomizationEchoWrite::~NodeCustomizationEchoWrite() {
    queue_.clear();
}

bool NodeCustomizationEchoWrite::queueEcho(std::uint32_t value) {
    // Read before the push, while the front is still the entry that decides between refusing and
    // dropping.
    const bool oldestPending = !queue_.empty() && queue_.front().pending;
    if (queue_.size() >= kLimit && !oldestPending) {
        // Per request: the refused write is counted with the clients' failed requests in the
        // log summary (the message handler's line); here only why, for debugging.
        if (logging::isWanted(logging::debug)) {
            deviceLog(logging::debug, "Too many echo requests queued (" +
                                          std::to_string(queue_.size()) +
                                          "), refusing echo value " + std::to_string(value));
        }
        return false;
    }
    queue_.push_back({value, false});
    // A full queue gives up its unanswered front for the new value, so the size returns to kLimit.
    if (queue_.size() > kLimit && oldestPending) {
        ProcessLogSummary().note(LogSummaryKind::DeviceAnswerDropped, LogSummary::kNoSession, 1,
                                 "Too many echo requests queued (" + std::to_string(queue_.size()) +
                                     "), assuming lost reply, dropping pending entry " +
                                     std::to_string(queue_.front().value));
        queue_.pop_front();
    }
    return true;
}

bool NodeCustomizationEchoWrite::takeNextEcho(std::uint32_t* out) {
    if (queue_.empty() || queue_.front().pending) {
        return false;
    }
    // The entry stays queued, because matchEcho needs its value.
    queue_.front().pending = true;
    *out = queue_.front().value;
    return true;
}

bool NodeCustomizationEchoWrite::matchEcho(std::uint32_t value) {
    if (!queue_.empty() && queue_.front().pending && queue_.front().value == value) {
        queue_.pop_front();
    }
    // Still pending here means the reply did not match: with 7 pending, a reply of 8 drops 7.
    while (!queue_.empty() && queue_.front().pending) {
        ProcessLogSummary().note(LogSummaryKind::DeviceAnswerDropped, LogSummary::kNoSession, 1,
                                 "Echo queue desync! Synchronizing by dropping unmatched entry " +
                                     std::to_string(queue_.front().value));
        queue_.pop_front();
    }
    // True tells the caller that takeNextEcho has another value to give.
    return !queue_.empty();
}

}  // namespace trlab
