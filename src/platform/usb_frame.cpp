/*
 * Builds length-prefixed frames and takes them apart again from a byte stream that may be cut
 * anywhere. The append functions write the header and payload behind what the vector already
 * holds. feed() keeps its state between calls: it collects a header, checks it, then passes data
 * payload on piece by piece or gathers a control frame until it is whole. The first bad header
 * stops the parser for good, though frames before it have already reached the sink.
 */
#include "platform/usb_frame.h"

#include <algorithm>

#include "platform/little_endian.h"

namespace trlab {

namespace {

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        // Shifting gives the low byte first whatever the host's byte order: 0x0102 becomes 02 01
        // 00 00.
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

bool isIoctlType(UsbFrameType t) {
    return t == UsbFrameType::kIoctl || t == UsbFrameType::kIoctlAnswer;
}

}  // namespace

void UsbAppendFrame(std::vector<uint8_t>& out, UsbFrameType type,
                    std::span<const uint8_t> payload) {
    // The length counts the type byte but not itself: 3 payload bytes give a length of 4 and 8
    // bytes in all.
    appendU32(out, static_cast<uint32_t>(payload.size() + 1));
    out.push_back(static_cast<uint8_t>(type));
    out.insert(out.end(), payload.begin(), payload.end());
}

void UsbAppendIoctlFrame(std::vector<uint8_t>& out, UsbFrameType type, uint32_t code,
                         std::span<const uint8_t> bytes) {
    // Five stands for the type byte and the four of the code, so 8 request bytes give a length of
    // 13.
    appendU32(out, static_cast<uint32_t>(bytes.size() + 5));
    out.push_back(static_cast<uint8_t>(type));
    appendU32(out, code);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

UsbFrameParser::UsbFrameParser(std::vector<UsbFrameType> accepted, size_t maxIoctlBytes,
                               size_t maxDataBytes)
    : accepted_(std::move(accepted)), maxIoctlBytes_(maxIoctlBytes), maxDataBytes_(maxDataBytes) {}

void UsbFrameParser::fail(std::string why) {
    failed_ = true;
    failure_ = std::move(why);
}

bool UsbFrameParser::feed(std::span<const uint8_t> bytes, UsbFrameSink& sink) {
    size_t pos = 0;
    while (!failed_ && pos < bytes.size()) {
        switch (state_) {
            case State::kHeader: {
                // A header may be split over calls; headerFill_ remembers how much of it is
                // already here.
                const size_t take = std::min(kUsbFrameHeaderSize - headerFill_, bytes.size() - pos);
                std::copy_n(bytes.data() + pos, take, header_ + headerFill_);
                headerFill_ += take;
                pos += take;
                if (headerFill_ < kUsbFrameHeaderSize) {
                    break;
                }
                headerFill_ = 0;
                const uint32_t length = readLE<uint32_t>(header_);
                type_ = static_cast<UsbFrameType>(header_[4]);
                if (length == 0) {
                    fail("frame of length 0");
                    break;
                }
                // The cast above accepts any byte, so this lookup is what rejects unknown types
                // and those of the other direction.
                if (std::find(accepted_.begin(), accepted_.end(), type_) == accepted_.end()) {
                    fail("unexpected frame type " + std::to_string(header_[4]));
                    break;
                }
                remaining_ = length - 1;
                if (isIoctlType(type_)) {
                    // The test for fewer than 4 must come first, because the unsigned subtraction
                    // would wrap. The limit excludes the code: with 4096 allowed, the largest
                    // length is 4101.
                    if (remaining_ < 4 || remaining_ - 4 > maxIoctlBytes_) {
                        fail("IOCTL frame of bad length " + std::to_string(length));
                        break;
                    }
                    ioctl_.clear();
                    state_ = State::kIoctl;
                } else {
                    if (remaining_ > maxDataBytes_) {
                        fail("data frame too long (" + std::to_string(length) + ")");
                        break;
                    }
                    sink.onDataBegin(type_, remaining_);
                    state_ = State::kData;
                }
                break;
            }
            case State::kData: {
                const size_t take = std::min(remaining_, bytes.size() - pos);
                if (take > 0) {
                    // The piece points into the caller's input and is not kept, so the sink must
                    // use or copy it during the call.
                    sink.onData(bytes.subspan(pos, take));
                }
                pos += take;
                remaining_ -= take;
                break;
            }
            case State::kIoctl: {
                const size_t take = std::min(remaining_, bytes.size() - pos);
                // Control frames are gathered because the sink gets them whole; the header check
                // has already bounded their size.
                ioctl_.insert(ioctl_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                              bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
                pos += take;
                remaining_ -= take;
                break;
            }
        }
        // A frame whose payload is complete (including an empty data frame) ends here.
        if (!failed_ && remaining_ == 0 && state_ != State::kHeader) {
            if (state_ == State::kData) {
                sink.onDataEnd();
            } else {
                sink.onIoctl(type_, readLE<uint32_t>(ioctl_.data()),
                             std::span<const uint8_t>(ioctl_).subspan(4));
            }
            state_ = State::kHeader;
        }
    }
    return !failed_;
}

}  // namespace trlab
