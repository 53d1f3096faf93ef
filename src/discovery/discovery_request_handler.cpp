/*
 * Takes one datagram through a chain of checks, each of which may end it without an answer, and
 * writes the reply only when all have passed. The raw text is repaired, bounded in depth and
 * parsed; then name, version, device filter and id are judged. The outer function turns exceptions
 * into a dropped datagram.
 */
#include "discovery/discovery_request_handler.h"

#include <exception>

#include "discovery/discovery_messages.h"
#include "foundations/json_view.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"

namespace trlab {

namespace {

using logging::debug;

std::optional<DiscoveryReply> answerParsed(std::string_view datagram,
                                           const DiscoveryDeviceTable& table,
                                           const std::function<bool()>& mayAnswer) {
    if (datagram.empty()) {
        QX_LOG(debug) << "Empty discovery message recieved";
        return std::nullopt;
    }
    const std::string received(datagram);
    // The untouched copy stays in `received` so that the syntax error log shows what was sent.
    const std::string text = escapeNewlinesInStrings(received);
    // Must come before JsonView::check, whose recursion this bound limits.
    if (exceedsNestingDepth(text, discoveryMaxNestingDepth)) {
        QX_LOG(debug) << "Discovery message nests deeper than " << discoveryMaxNestingDepth
                      << " levels, ignored";
        return std::nullopt;
    }

    std::optional<JsonView> tree;
    try {
        tree = JsonView::check(text, discoveryMaxNestingDepth);
    } catch (const JsonSyntaxError& e) {
        QX_LOG(debug) << "Error while parsing JSON in discovery message: <unspecified file>("
                      << e.line() << "): " << e.reason() << " on '" << received << "'";
        return std::nullopt;
    }

    // Anything that is not an object naming our request (an array, a bare value, an object
    // without "request") is someone else's datagram and gets no answer.
    const auto name = tree->find("request");
    if (!name || name->data() != discoveryRequestName) {
        return std::nullopt;
    }

    DiscoveryRequest request;
    try {
        request = parseDiscoveryRequest(*tree);
    } catch (const DiscoveryVersionError& e) {
        // Summed: anyone on the network may send it at any rate.
        ProcessLogSummary().note(LogSummaryKind::DiscoveryRequestRefused, LogSummary::kNoSession, 1,
                                 "Discovery request contains invalid version " + e.value());
        return std::nullopt;
    }

    // An older version is logged but still answered, including a missing one, which reads as 0.
    // With protocol version 3, a request with 2 goes on and one with 4 is dropped.
    if (request.version < discoveryProtocolVersion) {
        QX_LOG(debug) << "Discovery request sent by an outdated client.";
    } else if (request.version > discoveryProtocolVersion) {
        QX_LOG(debug) << "Discovery request sent by a newer client. Please upgrade server.";
        return std::nullopt;
    }

    bool filtered = false;
    // Just the first entry counts as a wildcard: ["*", "X"] skips the filter, while ["X", "*"] is
    // looked up in the table.
    if (!request.devices.empty() && request.devices.front() != "*") {
        const auto found = table.findRequestedDevice(request.devices);
        if (!found) {
            return std::nullopt;
        }
        QX_LOG(debug) << "Requested for own device " << *found;
        // Only marks the reply; the answer still describes the whole table, not just the device
        // found.
        filtered = true;
    }

    if (request.id.empty()) {
        return std::nullopt;
    }
    // Asked last, so requests dropped by the checks above do not use up the answer budget.
    if (mayAnswer && !mayAnswer()) {
        return std::nullopt;
    }
    return DiscoveryReply{table.writeAnswer(request.id), filtered};
}

}  // namespace

std::optional<DiscoveryReply> answerDiscoveryDatagram(
    std::string_view datagram, const DiscoveryDeviceTable& table,
    const std::function<bool()>& mayAnswer) noexcept {
    // An exception leaving a noexcept function would end the process, so even failed allocations
    // and errors thrown by `mayAnswer` are caught here.
    try {
        return answerParsed(datagram, table, mayAnswer);
    } catch (const std::exception& e) {
        QX_LOG(debug) << "Discovery message dropped: " << e.what();
    } catch (...) {
        QX_LOG(debug) << "Discovery message dropped";
    }
    return std::nullopt;
}

}  // namespace trlab
