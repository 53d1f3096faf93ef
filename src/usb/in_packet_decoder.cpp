/*
 * Decodes the packet stream of the IN pipe and copies packet data to the caller's destination, if
 * there is one. process() first tries to take a whole packet at once and otherwise runs a state
 * machine: sync word, reserved word, header, data, space word and counter, then a look at the word
 * that follows. The state, the step count and a carried odd byte are members, so a packet may
 * continue in the next buffer; the caller must then pass the same destination and offset again.
 * One call finishes at most one packet and leaves what follows it in the buffer.
 */
#include "usb/in_packet_decoder.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "platform/little_endian.h"
#include "usb/usb_log.h"

namespace trlab {

namespace {

constexpr uint8_t kSyncLow = 0x47;
constexpr uint8_t kSyncHigh = 0x5A;

}  // namespace

// All tests come before the first change to the buffer, the members or dest, so after a false
// return process() can decode the same bytes step by step, with its logging and exceptions.
bool StateEngineRD_USB::decodeWholePacket(ReadBufferData& buffer, uint8_t* dest,
                                          uint32_t destSize, uint32_t destOffset) {
    // Sync word, reserved word, length and address words, data, space word, packet counter,
    // and the word after the packet that the completion looks at.
    constexpr uint64_t kFrame = 2 + 2 + 8 + 2 + 2;
    const uint64_t remaining = buffer.remaining();
    if (remaining < kFrame + 2) {
        return false;
    }
    const uint8_t* p = buffer.begin() + buffer.readPosition();
    if (readLE<uint16_t>(p) != kSyncWord || readLE<uint16_t>(p + 2) != 0) {
        return false;
    }
    const uint32_t lengthWord = readLE<uint32_t>(p + 4);
    if (lengthWord > kMaxLengthWord) {
        return false;
    }
    // The low two bits are dropped, so a length word of 10 means 8 data bytes. That packet spans
    // 24 bytes, and 26 must be present because the next word is examined as well.
    const uint64_t n = lengthWord & ~3u;
    if (remaining < kFrame + n + 2 || readLE<uint16_t>(p + 12 + n) != 0) {
        return false;
    }
    const uint16_t counter = readLE<uint16_t>(p + 14 + n);
    if (!firstPacket_) {
        const int32_t expected = packetCounter_ + 1 > 65535 ? 0 : packetCounter_ + 1;
        if (counter != expected) {
            return false;  // the step by step path logs it
        }
    }
    const uint16_t next = readLE<uint16_t>(p + 16 + n);
    if (next != kSyncWord && next != 0) {
        return false;
    }
    if (dest != nullptr && n > 0) {
        if (static_cast<uint64_t>(destOffset) + n >= destSize) {
            return false;
        }
        std::memcpy(dest + destOffset, p + 12, n);
    }
    lengthWord_ = lengthWord;
    address_ = readLE<uint32_t>(p + 8);
    firstPacket_ = false;
    packetCounter_ = counter;
    stepCount_ = 0;
    state_ = kSyncSearch;
    bytesDecoded_ += kFrame + n;
    ++packetsCompleted_;
    buffer.advance(kFrame + n);
    return true;
}

void StateEngineRD_USB::process(ReadBufferData& readBuffer, uint8_t* dest, uint32_t destSize,
                                uint32_t destOffset) {
    // A packet that lies whole and well formed in the buffer, as nearly all do in a stream,
    // is taken in one step; anything else goes through the states below, which also log.
    if (state_ == kSyncSearch && !carry_ &&
        decodeWholePacket(readBuffer, dest, destSize, destOffset)) {
        return;
    }
    while (!readBuffer.empty()) {
        switch (state_) {
            case kSyncSearch:
                decodeSyncState(readBuffer);
                break;
            case kReservedWord:
                decodeReservedState(readBuffer);
                break;
            case kHeader:
                decodeHeaderState(readBuffer);
                break;
            case kData:
                decodeDataState(readBuffer, dest, destSize, destOffset);
                break;
            case kPacketCount:
                decodePacketCountState(readBuffer);
                break;
            case kPacketComplete:
                if (decodeCompleteState(readBuffer)) {
                    return;
                }
                break;
            default:
                QX_THROW(QXIOInternalException("Illegal state of RD engine."));
        }
    }
    // Reached only when the buffer has run out; a finished packet returns earlier. state_ and
    // stepCount_ keep the place for the next buffer.
    readBuffer.consume();
}

// Reads one little-endian word, joining a byte kept in carry_ with the first one here: 0x47 then
// 0x5A gives 0x5A47. A lone last byte goes into carry_ and the result is false. The buffer must
// not be empty, because one byte is read in every case.
bool StateEngineRD_USB::takeWord(ReadBufferData& buffer, uint16_t& word) {
    const uint8_t* p = buffer.begin() + buffer.readPosition();
    if (carry_) {
        word = static_cast<uint16_t>(*carry_ | (p[0] << 8));
        carry_.reset();
        buffer.advance(1);
        return true;
    }
    if (buffer.remaining() >= 2) {
        word = readLE<uint16_t>(p);
        buffer.advance(2);
        return true;
    }
    carry_ = p[0];
    buffer.advance(1);
    return false;
}

// Like takeWord, but a full word stays unread. A byte already in carry_ stays there too, and
// decodeSyncState picks it up as a possible first sync byte.
bool StateEngineRD_USB::peekWord(ReadBufferData& buffer, uint16_t& word) {
    const uint8_t* p = buffer.begin() + buffer.readPosition();
    if (carry_) {
        word = static_cast<uint16_t>(*carry_ | (p[0] << 8));
        return true;
    }
    if (buffer.remaining() >= 2) {
        word = readLE<uint16_t>(p);
        return true;
    }
    carry_ = p[0];
    buffer.advance(1);
    return false;
}

bool StateEngineRD_USB::decodeSyncState(ReadBufferData& buffer) {
    const uint8_t* base = buffer.begin();
    uint64_t pos = buffer.readPosition();
    const uint64_t end = buffer.validBytes();
    if (carry_) {
        // The first byte of the word that followed the last packet, carried over from the
        // previous buffer: it may be the first half of this packet's sync word.
        const uint8_t first = *carry_;
        carry_.reset();
        if (first == kSyncLow) {
            if (base[pos] == kSyncHigh) {
                buffer.advance(1);
                bytesDecoded_ += 2;
                state_ = kReservedWord;
                return !buffer.empty();
            }
            buffer.skipToEnd();
            return false;
        }
    }
    const void* hit = std::memchr(base + pos, kSyncLow, end - pos);
    if (hit == nullptr) {
        buffer.skipToEnd();
        return false;
    }
    pos = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - base);
    if (pos + 1 >= end || base[pos + 1] != kSyncHigh) {
        buffer.skipToEnd();
        return false;
    }
    // Measured from the old read position: with position 10 and a hit at 13 the advance is 5, to
    // the byte behind the sync word. Bytes passed over on the way are not added to bytesDecoded_.
    buffer.advance(pos + 2 - buffer.readPosition());
    bytesDecoded_ += 2;
    state_ = kReservedWord;
    return !buffer.empty();
}

bool StateEngineRD_USB::decodeReservedState(ReadBufferData& buffer) {
    uint16_t word = 0;
    if (!takeWord(buffer, word)) {
        return false;
    }
    if (word == 0) {
        state_ = kHeader;
        // stepCount_ is shared between states: it counts header words, then data bytes, then tells
        // the space word from the counter, so each state must hand it on as 0.
        stepCount_ = 0;
        bytesDecoded_ += 2;
        return !buffer.empty();
    }
    logReservedWordFailure(buffer);
    skipMessage("Wrong reserved word");
    return false;
}

// Writes at most kDumpedFaults dumps, so a bad stream cannot flood the log. Each covers the 50
// bytes before the read position and the 10 from it on, ten to a row.
void StateEngineRD_USB::logReservedWordFailure(const ReadBufferData& buffer) {
    if (faultsDumped_ >= kDumpedFaults) {
        return;
    }
    ++faultsDumped_;
    const uint64_t pos = buffer.readPosition();
    usbLog(logging::error,
           "Bufferpos: " + std::to_string(pos) + ", Bytes: " + std::to_string(bytesDecoded_) +
               ", MsgSkipped: " + std::to_string(messagesSkipped_) +
               ", Count: " + std::to_string(stepCount_) + ", Address: " + std::to_string(address_));
    std::ostringstream dump;
    dump << "Buffer: " << std::hex << std::setfill('0');
    for (int i = -50; i < 10; ++i) {
        if (i == 0) {
            dump << "\nFail -> ";
        } else if (i % 10 == 0) {
            dump << "\n        ";
        }
        // Signed, because the window may begin before the buffer: position 12 with i at -50 gives
        // -38, which prints as blanks.
        const int64_t at = static_cast<int64_t>(pos) + i;
        if (at >= 0 && static_cast<uint64_t>(at) < buffer.validBytes()) {
            dump << "0x" << std::setw(2) << unsigned{buffer.begin()[at]} << ' ';
        } else {
            dump << "       ";
        }
    }
    usbLog(logging::error, dump.str());
}

void StateEngineRD_USB::checkLengthWord() const {
    if (lengthWord_ > kMaxLengthWord) {
        QX_THROW(QXIOInternalException("Too long package length detected (>4096)."));
    }
}

bool StateEngineRD_USB::decodeHeaderState(ReadBufferData& buffer) {
    // Reading in one step needs all 8 bytes and no half-read word; otherwise the loop below
    // gathers the four words one by one, over several buffers if need be.
    if (stepCount_ == 0 && !carry_ && buffer.remaining() >= 8) {
        const uint8_t* p = buffer.begin() + buffer.readPosition();
        lengthWord_ = readLE<uint32_t>(p);
        address_ = readLE<uint32_t>(p + 4);
        buffer.advance(8);
        bytesDecoded_ += 8;
        state_ = kData;
        checkLengthWord();
        return !buffer.empty();
    }
    while (!buffer.empty()) {
        uint16_t word = 0;
        if (!takeWord(buffer, word)) {
            return false;
        }
        bytesDecoded_ += 2;
        switch (stepCount_) {
            case 0:
                lengthWord_ = (lengthWord_ & 0xFFFF0000u) | word;
                stepCount_ = 1;
                break;
            case 1:
                // The high half arrives second: words 0x0100 and 0x0000 make length 256. The limit
                // can be tested only now that both halves are in.
                lengthWord_ = (lengthWord_ & 0x0000FFFFu) | (static_cast<uint32_t>(word) << 16);
                stepCount_ = 2;
                checkLengthWord();
                break;
            case 2:
                address_ = (address_ & 0xFFFF0000u) | word;
                stepCount_ = 3;
                break;
            default:
                address_ = (address_ & 0x0000FFFFu) | (static_cast<uint32_t>(word) << 16);
                stepCount_ = 0;
                state_ = kData;
                return !buffer.empty();
        }
    }
    return false;
}

bool StateEngineRD_USB::decodeDataState(ReadBufferData& buffer, uint8_t* dest, uint32_t destSize,
                                        uint32_t destOffset) {
    // carry_ is empty here, since a completed word always leaves it so, and the data can be copied
    // straight from the buffer. Length words 0 to 3 give n = 0, and the state moves on without
    // consuming anything.
    const uint64_t n = lengthWord_ & ~3u;
    if (stepCount_ < n) {
        // With n = 1000 and 400 bytes left in this buffer, 400 are copied now and the next call
        // goes on at destOffset + 400. Without a destination the bytes are passed over but still
        // counted.
        const uint64_t k = std::min<uint64_t>(buffer.remaining(), n - stepCount_);
        if (dest != nullptr) {
            // The whole packet must fit (with a byte to spare) before any of it is copied;
            // the device's length is never trusted into the destination.
            if (static_cast<uint64_t>(destOffset) + n >= destSize) {
                QX_THROW(QXIOInternalException("Too small write buffer."));
            }
            std::memcpy(dest + destOffset + stepCount_, buffer.begin() + buffer.readPosition(), k);
        }
        buffer.advance(k);
        stepCount_ += k;
        bytesDecoded_ += k;
    }
    if (stepCount_ >= n) {
        stepCount_ = 0;
        state_ = kPacketCount;
    }
    return !buffer.empty();
}

bool StateEngineRD_USB::decodePacketCountState(ReadBufferData& buffer) {
    uint16_t word = 0;
    if (stepCount_ == 0) {
        if (!takeWord(buffer, word)) {
            return false;
        }
        bytesDecoded_ += 2;
        if (word != 0) {
            packetCounter_ = -1;
            skipMessage("Incorrect space before packetcount");
            return false;
        }
        stepCount_ = 1;
        if (buffer.empty()) {
            return false;
        }
    }
    if (!takeWord(buffer, word)) {
        return false;
    }
    bytesDecoded_ += 2;
    if (firstPacket_) {
        firstPacket_ = false;
    } else {
        // The counter has 16 bits, so 65535 is followed by 0. A mismatch is only noted: if 8 was
        // expected and 10 came, decoding goes on and 11 is expected next.
        int32_t expected = packetCounter_ + 1;
        if (expected > 65535) {
            expected = 0;
        }
        if (word != expected) {
            std::ostringstream line;
            line << "Incorrect packet count (" << word << ", " << expected << ')';
            ProcessLogSummary().note(LogSummaryKind::DeviceDataUnhandled, LogSummary::kNoSession, 1,
                                     line.str());
        }
    }
    packetCounter_ = word;
    stepCount_ = 0;
    state_ = kPacketComplete;
    return !buffer.empty();
}

// The word is only peeked at, as it may be the next packet's sync word. If it is neither that nor
// zero, the packet counts as skipped, although its data has been copied by then.
bool StateEngineRD_USB::decodeCompleteState(ReadBufferData& buffer) {
    uint16_t word = 0;
    if (!peekWord(buffer, word)) {
        return false;
    }
    if (word == kSyncWord || word == 0) {
        state_ = kSyncSearch;
        stepCount_ = 0;
        ++packetsCompleted_;
        return true;
    }
    skipMessage("validate wrong nextRD");
    return false;
}

// The search restarts at the current read position, so bytes already consumed are not looked at
// again.
void StateEngineRD_USB::skipMessage(const char* reason) {
    ++messagesSkipped_;
    std::ostringstream line;
    line << "Message skipped! (" << reason << ") - " << messagesSkipped_ << " total.";
    ProcessLogSummary().note(LogSummaryKind::DeviceDataUnhandled, LogSummary::kNoSession, 1,
                             line.str());
    state_ = kSyncSearch;
    stepCount_ = 0;
}

}  // namespace trlab
