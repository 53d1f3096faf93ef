/*
 * Keeps the read position between zero and the valid byte count: advancing stops at the end of the
 * valid bytes, while consuming or refilling puts the position back to zero.
 */
#include "usb/read_buffer_data.h"

#include <algorithm>

namespace trlab {

void ReadBufferData::advance(uint64_t n) {
    readPosition_ = std::min(validBytes_, readPosition_ + n);
}

void ReadBufferData::consume() {
    validBytes_ = 0;
    readPosition_ = 0;
}

void ReadBufferData::setFilled(uint64_t n) {
    if (data_.size() < n) {
        data_.resize(n, 0);
    }
    validBytes_ = n;
    readPosition_ = 0;
}

void ReadBufferData::assign(std::span<const uint8_t> bytes) {
    data_.assign(bytes.begin(), bytes.end());
    validBytes_ = bytes.size();
    readPosition_ = 0;
}

}  // namespace trlab
