/*
 * Turns blocks of register data into framed packets and gathers these into padded transfers. A
 * block is split into packets, which are appended to one open buffer; that buffer is closed when
 * it is full or when the caller asks for data and none is finished. Closed transfers wait in a
 * queue and leave oldest first. The byte count of the queue is kept in step by hand, so code that
 * adds or removes a transfer must adjust it.
 */
#include "sim/sim_in_packetizer.h"

#include <algorithm>

namespace trlab {

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

void SimInPacketizer::block(uint32_t address, std::span<const uint8_t> data) {
    data = data.first(data.size() & ~size_t{3});
    // Chain: every packet but the last carries 4092 bytes with bit 0 set.
    size_t offset = 0;
    // 10000 bytes go out as 4092, 4092 and 1816, while exactly 4096 stay one unchained packet. An
    // empty block still makes one packet of length 0.
    while (data.size() - offset > kMaxLengthWord) {
        packet(kMaxChainedData | 1u, address + static_cast<uint32_t>(offset),
               data.subspan(offset, kMaxChainedData));
        offset += kMaxChainedData;
    }
    packet(static_cast<uint32_t>(data.size() - offset), address + static_cast<uint32_t>(offset),
           data.subspan(offset));
}

void SimInPacketizer::packet(uint32_t lengthWord, uint32_t address, std::span<const uint8_t> data) {
    uint16_t space = 0;
    uint16_t counter = counter_;
    // Declared outside the switch because `data` may view it until the bytes are appended below.
    std::vector<uint8_t> longData;
    if (!faults_.empty()) {
        const SimInFault fault = faults_.front();
        faults_.pop_front();
        switch (fault) {
            case SimInFault::kWrongCounter:
                counter = static_cast<uint16_t>(counter_ + 1);
                break;
            case SimInFault::kNonZeroSpace:
                space = 0x1234;
                break;
            case SimInFault::kInvalidAddress:
                address = 0x14000000;
                break;
            case SimInFault::kLongLength:
                lengthWord = 0x1004;
                longData.assign(0x1004, 0);
                std::copy_n(data.begin(), std::min(data.size(), longData.size()), longData.begin());
                data = longData;
                break;
        }
    }
    put16(open_, 0x5A47);
    put16(open_, 0);
    put32(open_, lengthWord);
    put32(open_, address);
    open_.insert(open_.end(), data.begin(), data.end());
    put16(open_, space);
    put16(open_, counter);
    // Continues from the value sent, so a wrong counter makes one gap only: with 7 due, 8 is sent
    // and 9 follows.
    counter_ = static_cast<uint16_t>(counter + 1);
    ++packets_;
    if (open_.size() >= kMaxTransfer) {
        closeTransfer();
    }
}

void SimInPacketizer::closeTransfer() {
    if (open_.empty()) {
        return;
    }
    // The 2 reserves the zero word before rounding up: 508 bytes become 512, but 512 become 1024.
    const size_t padded =
        (open_.size() + 2 + kTransferPadding - 1) / kTransferPadding * kTransferPadding;
    open_.resize(padded, 0);
    finishedBytes_ += padded;
    transfers_.push_back(std::move(open_));
    open_.clear();
    // The next transfer is filled packet by packet: room for it at once, not by regrowth.
    open_.reserve(kMaxTransfer + kTransferPadding + 16);
}

std::vector<std::vector<uint8_t>> SimInPacketizer::takeTransfers() {
    closeTransfer();
    std::vector<std::vector<uint8_t>> out(std::make_move_iterator(transfers_.begin()),
                                          std::make_move_iterator(transfers_.end()));
    transfers_.clear();
    finishedBytes_ = 0;
    return out;
}

// The open transfer is closed only when no finished one waits, so packets keep gathering in it
// while the host lags.
bool SimInPacketizer::takeTransfer(std::vector<uint8_t>& transfer) {
    if (transfers_.empty()) {
        closeTransfer();
        if (transfers_.empty()) {
            return false;
        }
    }
    transfer = std::move(transfers_.front());
    transfers_.pop_front();
    finishedBytes_ -= transfer.size();
    return true;
}

// The counter and the armed faults survive, so numbering runs on past the dropped packets.
void SimInPacketizer::clear() {
    open_.clear();
    transfers_.clear();
    finishedBytes_ = 0;
}

}  // namespace trlab
