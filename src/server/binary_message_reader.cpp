/*
 * Cuts a received byte stream into binary messages and hands each complete one to the handler.
 * feed alternates between a header phase and a body phase; the phase, the buffer, the byte counts
 * and the charge outlive the call, so a message can end in a later block than it began. Header and
 * body lie contiguously in buffer_, and complete returns the state to the start of the next
 * message.
 */
#include "server/binary_message_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundations/logging.h"
#include "foundations/qx_result.h"

namespace trlab {

namespace {

// Copying with memcpy allows any alignment of p. The bytes are taken in host order, so the
// little-endian format needs a little-endian host.
std::uint16_t readU16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint32_t readU32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

BinaryMessageReader::BinaryMessageReader(SessionMemoryBudget& budget) : charge_(budget) {
    buffer_.reserve(kInitialReserve);
}

void BinaryMessageReader::reset() {
    inBody_ = false;
    buffer_.clear();
    received_ = 0;
    total_ = 0;
    refused_ = false;
    charge_.lowerTo(0);
}

int BinaryMessageReader::feed(const std::uint8_t* data, std::size_t length,
                              BinaryRequestHandler& handler) {
    int result = 0;
    std::size_t pos = 0;
    while (pos < length) {
        if (!inBody_) {
            // Outside the body phase buffer_ holds less than a full header, so the subtraction
            // cannot wrap. With 5 header bytes held and 20 arriving, 7 are taken and 13 are left
            // for what follows.
            const std::size_t take =
                std::min<std::size_t>(kBinaryHeaderSize - buffer_.size(), length - pos);
            buffer_.insert(buffer_.end(), data + pos, data + pos + take);
            pos += take;
            received_ += take;
            if (buffer_.size() < kBinaryHeaderSize) {
                break;
            }
            total_ = readU32(buffer_.data() + 4);
            if (total_ > kBinaryHeaderSize) {
                // The buffer grows with the bytes that actually arrive, not with the length a
                // header announces.
                inBody_ = true;
                // Oversized messages are not charged because their body is never stored.
                if (total_ > kUnchargedMessageSize && total_ <= kMaxMessageSize &&
                    !charge_.raiseTo(total_)) {
                    refused_ = true;
                    LogSessionMemoryRefusal(
                        SessionMemoryRefusal::Request,
                        "A binary request of " + std::to_string(total_) + " bytes refused",
                        charge_.budget());
                    // The header is already complete in buffer_, so the handler learns of the
                    // refusal before the body has arrived.
                    handler.refused(readU16(buffer_.data()), readU16(buffer_.data() + 8));
                }
            } else if (handler.ended()) {
                reset();
                return result;
            } else {
                // A declared length of 12 or less, even 0, counts as a message without a body.
                result = complete(handler);
            }
            continue;
        }
        // With total_ 100, received_ 12 and 200 bytes left in the block, 88 are taken and the
        // other 112 begin the next message.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(total_ - received_, length - pos));
        if (total_ <= kMaxMessageSize && !refused_) {
            buffer_.insert(buffer_.end(), data + pos, data + pos + take);
        }
        pos += take;
        // Bytes that are dropped count too; otherwise the end of an unstored message, and so the
        // next header, would not be found.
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
    // Taken from total_ because buffer_ holds only the header when the body was dropped.
    const bool withBody = total_ > kBinaryHeaderSize;
    if (total_ > kMaxMessageSize) {
        QX_LOG(logging::error) << "Binary message length " << total_
                               << " exceeds maximum buffer size " << kMaxMessageSize;
        result = QX_ERROR_LENGTH;
    } else if (refused_) {
        result = QX_ERROR_NO_MEMORY;  // answered when it was refused
    } else {
        const std::uint16_t type = readU16(buffer_.data());
        const std::uint16_t reference = readU16(buffer_.data() + 8);
        result =
            handler.handleRequest(type, reference, buffer_.data() + kBinaryHeaderSize,
                                  static_cast<std::uint32_t>(buffer_.size() - kBinaryHeaderSize));
    }
    if (result != 0) {
        QX_LOG(logging::error) << (withBody
                                       ? "Error in InputBinaryMessage (w body), error code = "
                                       : "Error in InputBinaryMessage (w/o body), error code = ")
                               << std::hex << result << ".";
    }
    inBody_ = false;
    buffer_.clear();
    if (buffer_.capacity() > kInitialReserve) {
        buffer_.shrink_to_fit();  // give a large message's room back
        buffer_.reserve(kInitialReserve);
    }
    received_ = 0;
    total_ = 0;
    refused_ = false;
    charge_.lowerTo(0);
    return result;
}

}  // namespace trlab
