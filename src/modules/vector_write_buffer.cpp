/*
 * Cuts a byte block into numbered packets: start sets the counters, and each nextPacket call
 * builds one packet and moves them on until the last one ends the transfer.
 */
#include "modules/vector_write_buffer.h"

#include <algorithm>
#include <cstring>

namespace trlab {
namespace {

template <class T>
void putLE(std::uint8_t* at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

}  // namespace

void VectorWriteBuffer::start(const VectorBlock* source) {
    source_ = source;
    const std::uint64_t length = source ? source->data.size() : 0;
    remaining_ = length;
    // Rounds up: 1025 bytes give 2048 / 1024 = 2 packets, and an empty block still gives one, with
    // a header alone.
    packetCount_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (length + 1023) / 1024));
    packetIndex_ = 0;
    wordOffset_ = 0;
    active_ = true;
}

std::size_t VectorWriteBuffer::nextPacket(std::vector<std::uint8_t>& destination) {
    if (packetIndex_ >= packetCount_) {
        active_ = false;
        return 0;
    }
    const std::uint64_t total = source_ ? source_->data.size() : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kMaxData));
    const std::size_t padded = (n + 3) / 4 * 4;
    // Zeroing the whole packet also sets the last header word and the padding: 5 data bytes take
    // 8.
    destination.assign(kHeaderLength + padded, 0);
    std::uint8_t* p = destination.data();
    putLE<std::uint32_t>(p, packetCount_);
    putLE<std::uint32_t>(p + 4, packetIndex_);
    putLE<std::uint32_t>(p + 8, source_ ? source_->blockId : 0);
    putLE<std::uint64_t>(p + 12, total);
    putLE<std::uint64_t>(p + 20, wordOffset_);
    const std::uint64_t from = 4 * wordOffset_;
    if (n > 0 && from + n <= total) {
        std::memcpy(p + kHeaderLength, source_->data.data() + from, n);
    }
    ++packetIndex_;
    remaining_ -= n;
    // Exact for a full packet, 1024 / 4 = 256 words; only the last packet can be shorter.
    wordOffset_ += n / 4;
    if (packetIndex_ >= packetCount_) {
        active_ = false;
    }
    return destination.size();
}

}  // namespace trlab
