/*
 * Cuts a byte stream into messages and passes each on whole, however the bytes were split over
 * receives. feed() fills the 12-byte header, learns the total length from it, lets store() collect
 * the body, and calls complete(), which runs the handler and resets the state for the next
 * message. Bodies are kept in a vector or, from kMappedBody up, in a mapping, and larger messages
 * are charged to the session's memory budget as they arrive. Oversized and refused messages are
 * still counted to their end, so the stream stays in step.
 */
#include "server/binary/binary_message_reader.h"

#include <algorithm>
#include <cstring>
#include <ios>
#include <sstream>
#include <string>

#include "foundations/log_summary.h"
#include "foundations/qx_result.h"
#include "platform/little_endian.h"

namespace trlab {

BinaryMessageReader::BinaryMessageReader(SessionMemoryBudget& budget)
    : charge_(budget, SessionMemoryCharge::Kind::Fixed) {}

void BinaryMessageReader::reset() {
    headerBytes_ = 0;
    small_.clear();
    // clear() keeps the capacity, so a vector that has grown large is replaced to give its memory
    // back.
    if (small_.capacity() > kKeptBodySize) {
        small_ = std::vector<std::uint8_t>();  // an idle session holds little
    }
    large_.reset();  // unmapped: the memory goes back to the system
    received_ = 0;
    total_ = 0;
    refused_ = false;
    charge_.lowerTo(0);
}

std::uint16_t BinaryMessageReader::unfinishedReference() const {
    // The reference occupies header bytes 8 and 9, so ten bytes are enough to know it.
    return headerBytes_ >= 10 ? readLE<std::uint16_t>(header_ + 8) : 0;
}

const std::uint8_t* BinaryMessageReader::body() const {
    return large_ ? large_->data() : small_.data();
}

void BinaryMessageReader::store(const std::uint8_t* data, std::size_t length,
                                BinaryRequestHandler& handler) {
    // feed() adds to received_ only after this call, so this is the number of body bytes that came
    // before `data`, and the offset to write at.
    const std::uint64_t stored = received_ - kBinaryHeaderSize;
    const std::uint64_t after = stored + length;
    // Rounded up to whole steps, so the charge changes once per step and not with each small
    // receive. If the step were 1000, 1 to 1000 bytes would need 1000 and 1001 would need 2000.
    const std::uint64_t need = (after + kChargeStep - 1) / kChargeStep * kChargeStep;
    // Requests on their way in leave the budget's last eighth to new clients, so that
    // unfinished requests never lock them out; stream data and answers do not count against
    // them (they are not fixed).
    if (total_ > kUnchargedMessageSize && !charge_.raiseTo(need, charge_.budget().reserve())) {
        // From here on feed() skips the rest of this body, and complete() reports the error
        // without calling handleRequest.
        refused_ = true;
        large_.reset();
        charge_.lowerTo(0);
        LogSessionMemoryRefusal(SessionMemoryRefusal::Request,
                                "A binary request of " + std::to_string(total_) + " bytes refused",
                                charge_.budget());
        handler.refused(readLE<std::uint16_t>(header_), readLE<std::uint16_t>(header_ + 8));
        small_.clear();
        return;
    }
    if (large_) {
        std::memcpy(large_->data() + stored, data, length);
    } else {
        small_.insert(small_.end(), data, data + length);
    }
}

// A 20-byte message arriving as 7 and 13 bytes: the first call keeps 7 header bytes; the second
// takes 5 more, reads total 20, then takes the 8 body bytes and completes it. One block may also
// hold several messages, in which case the result is that of the last.
int BinaryMessageReader::feed(const std::uint8_t* data, std::size_t length,
                              BinaryRequestHandler& handler) {
    int result = 0;
    std::size_t pos = 0;
    while (pos < length) {
        if (headerBytes_ < kBinaryHeaderSize) {
            const std::size_t take =
                std::min<std::size_t>(kBinaryHeaderSize - headerBytes_, length - pos);
            std::memcpy(header_ + headerBytes_, data + pos, take);
            headerBytes_ += static_cast<std::uint32_t>(take);
            pos += take;
            received_ += take;
            if (headerBytes_ < kBinaryHeaderSize) {
                break;
            }
            total_ = readLE<std::uint32_t>(header_ + 4);
            if (total_ >= kMappedBody + kBinaryHeaderSize && total_ <= kMaxMessageSize) {
                // Address space only: its pages become resident (and are charged) as the
                // bytes arrive.
                large_.emplace(total_ - kBinaryHeaderSize);
            }
            // A message without a body has to be completed here, since no further byte may come to
            // trigger it. A length field below 12 is handled like 12.
            if (total_ <= kBinaryHeaderSize) {
                // The answer may change while this waits, so it is asked before each message. Once
                // the session has ended, the rest of the block is discarded.
                if (handler.ended()) {
                    reset();
                    return result;
                }
                result = complete(handler);
            }
            continue;
        }
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(total_ - received_, length - pos));
        if (total_ <= kMaxMessageSize && !refused_) {
            store(data + pos, take, handler);
        }
        pos += take;
        received_ += take;
        if (received_ == total_) {
            if (handler.ended()) {
                reset();
                return result;
            }
            result = complete(handler);
        }
    }
    return result;
}

int BinaryMessageReader::complete(BinaryRequestHandler& handler) {
    int result = 0;
    const bool withBody = total_ > kBinaryHeaderSize;
    const bool oversized = total_ > kMaxMessageSize;
    if (oversized) {
        result = QX_ERROR_LENGTH;
    } else if (refused_) {
        result = QX_ERROR_NO_MEMORY;  // answered when it was refused
    } else {
        const std::uint16_t type = readLE<std::uint16_t>(header_);
        const std::uint16_t reference = readLE<std::uint16_t>(header_ + 8);
        const std::uint32_t bodyLength =
            total_ > kBinaryHeaderSize ? total_ - kBinaryHeaderSize : 0;
        // Without a body the pointer may be null, so the handler has to check bodyLength before it
        // reads.
        result = handler.handleRequest(type, reference, body(), bodyLength);
    }
    if (result != 0) {
        std::ostringstream text;
        text << "Error in InputBinaryMessage (" << (withBody ? "w" : "w/o")
             << " body), error code = " << std::hex << static_cast<unsigned>(result) << std::dec;
        if (oversized) {
            text << ": binary message length " << total_ << " exceeds maximum buffer size "
                 << kMaxMessageSize;
        }
        text << '.';
        ProcessLogSummary().note(LogSummaryKind::RequestFailed, handler.logSession(), 1,
                                 text.str());
    }
    // Comes last, because the handler reads the body in place and the log text still uses total_.
    reset();
    return result;
}

}  // namespace trlab
