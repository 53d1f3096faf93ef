/*
 * Cuts a byte stream that arrives in arbitrary chunks into register writes and read requests for
 * the sink. feed() gathers headers four bytes at a time for takeWord(), which picks the next
 * state, and copies payloads in bulk. After a loss of sync, feed() itself hunts for the sync word
 * and resumes at the length word.
 */
#include "sim/sim_out_parser.h"

#include <algorithm>

#include "platform/little_endian.h"

namespace trlab {

// offset_ and the loss counters run on across resets.
void SimOutParser::reset() {
    state_ = State::kSync;
    fill_ = 0;
    searching_ = false;
    payload_.clear();
}

void SimOutParser::feed(std::span<const uint8_t> bytes, SimOutSink& sink) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (state_ == State::kPayload) {
            const size_t take = std::min<size_t>(length_ - payload_.size(), bytes.size() - pos);
            payload_.insert(payload_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                            bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
            pos += take;
            offset_ += take;
            if (payload_.size() == length_) {
                // payload_ is cleared right after this call, so the span is good only while the
                // sink runs.
                sink.onRegisterWrite(address_, payload_);
                payload_.clear();
                state_ = State::kSync;
            }
            continue;
        }
        if (searching_) {
            // Slide a 4-byte window over the stream until it holds the sync word.
            std::copy(word_ + 1, word_ + 4, word_);
            word_[3] = bytes[pos++];
            ++offset_;
            if (readLE<uint32_t>(word_) == kSyncWord) {
                searching_ = false;
                fill_ = 0;
                state_ = State::kLength;
            } else {
                ++bytesSkipped_;
            }
            continue;
        }
        word_[fill_++] = bytes[pos++];
        ++offset_;
        if (fill_ == 4) {
            fill_ = 0;
            takeWord(readLE<uint32_t>(word_), sink);
        }
    }
}

void SimOutParser::takeWord(uint32_t word, SimOutSink& sink) {
    switch (state_) {
        case State::kSync:
            if (word == kSyncWord) {
                state_ = State::kLength;
            } else {
                ++syncLosses_;
                bytesSkipped_ += 1;
                // offset_ already counts this word, so subtracting 4 gives its start.
                sink.onSyncLost(offset_ - 4);
                // The word's last three bytes may begin the sync word.
                searching_ = true;
            }
            break;
        case State::kLength:
            length_ = word;
            state_ = State::kAddress;
            break;
        case State::kAddress:
            address_ = word & ~3u;
            // Length word 0x11 writes 16 bytes; 0x10 reads 16.
            if ((length_ & 1u) == 0) {
                sink.onReadRequest(address_, length_ & ~3u);
                state_ = State::kSync;
                break;
            }
            length_ &= ~3u;
            if (length_ > kMaxPayload) {
                ++syncLosses_;
                sink.onSyncLost(offset_ - 12);
                searching_ = true;
                // word_ still holds the address; once cleared, the search needs four fresh bytes
                // to match.
                std::fill(word_, word_ + 4, 0);
                state_ = State::kSync;
                break;
            }
            // Finished here because the payload state would wait for a further byte before
            // reporting the write.
            if (length_ == 0) {
                sink.onRegisterWrite(address_, {});
                state_ = State::kSync;
                break;
            }
            payload_.clear();
            // The length is only announced so far, so at most 1 MiB is reserved up front.
            payload_.reserve(std::min<uint32_t>(length_, 1u << 20));
            state_ = State::kPayload;
            break;
        case State::kPayload:
            break;
    }
}

}  // namespace trlab
