/*
 * Models the USB controller as a small state machine around the FPGA image. handle() answers a
 * control request from the options, the register bytes and the upload state, and reports through
 * the effects what the caller has to do to the pipes. Request 0x803 opens an upload, acceptImage()
 * then consumes and checks its bytes, and finishUpload() settles whether the image runs. An upload
 * is in progress exactly while received_ is below expected_.
 */
#include "sim/sim_controller.h"

#include <algorithm>

#include "firmware/embedded_bitstream.h"

namespace trlab {

namespace {

// Swaps the nibbles, then the bit pairs, then neighbouring bits: 0x16 becomes 0x61, 0x94 and
// finally 0x68.
uint8_t reverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Writes the low byte first: 1200 (0x04B0) at 16 puts 0xB0 in register 16 and 0x04 in 17. There is
// no range check, so at + bytes must stay within 256.
void putLe(std::array<uint8_t, 256>& r, size_t at, uint32_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

SimController::SimController(const SimInstrumentOptions& options)
    : options_(options),
      running_(options.imageRunning),
      picFlags_(options.imageRunning ? kPicDone | kPicInit : kPicInit) {
    const uint16_t supplies[6] = {1200, 1800, 2500, 3300, 5000, options.temperature};
    for (size_t i = 0; i < 6; ++i) {
        putLe(registers_, 16 + 2 * i, supplies[i], 2);
    }
    putLe(registers_, 32, options.serial, 4);
    // A part number of 0 in the options selects the default for the device type.
    const uint32_t part = options.partNumber != 0
                              ? options.partNumber
                              : (options.deviceType == SimDeviceType::kKT5IS ? 5002u : 5001u);
    putLe(registers_, 36, part, 4);
    registers_[40] = options.hardwareRevision & 7;
    registers_[41] = static_cast<uint8_t>(options.deviceType);
}

void SimController::setImageRunning(bool running) {
    running_ = running;
    picFlags_ = running ? kPicDone | kPicInit : kPicInit;
}

// Code 0 works on a separate flag, so switching it on keeps the failures set per function, while
// switching it off clears those too. Codes outside the 16 functions are ignored.
void SimController::setIoctlFailure(uint32_t code, bool fail) {
    if (code == 0) {
        failAll_ = fail;
        if (!fail) {
            failFunction_.fill(false);
        }
        return;
    }
    // For a code below the base this unsigned subtraction wraps round, hence the comparison of the
    // code itself in the next test.
    const uint32_t index = (code - SimIoctlCode(0x800)) / 4;
    if (code >= SimIoctlCode(0x800) && index < failFunction_.size()) {
        failFunction_[index] = fail;
    }
}

// Effects are only ever set here, not cleared, so the caller should pass a fresh object for each
// request.
std::array<uint8_t, 8> SimController::handle(uint32_t code, std::span<const uint8_t> request,
                                             SimIoctlEffects& effects) {
    std::array<uint8_t, 8> a{};
    const uint32_t index = (code - SimIoctlCode(0x800)) / 4;
    // The test of the low two bits keeps 0x43226001 from passing as function 0x800, since the
    // division above drops the remainder.
    const bool known =
        code >= SimIoctlCode(0x800) && (code & 3) == 0 && index < failFunction_.size();
    // A forced failure returns before the switch, so the request changes no state and asks for no
    // effects.
    if (!known || failAll_ || failFunction_[index]) {
        a[1] = 1;
        return a;
    }
    // Sets the failure flag when the request is too short; the cases that read request bytes call
    // it first.
    auto need = [&](size_t n) {
        if (request.size() < n) {
            a[1] = 1;
            return false;
        }
        return true;
    };
    switch (0x800 + index) {
        case 0x800:
            if (need(1)) {
                const uint32_t v = request[0] == 0 ? options_.serial : 0;
                a[2] = static_cast<uint8_t>(v >> 24);
                a[3] = static_cast<uint8_t>(v >> 16);
                a[4] = static_cast<uint8_t>(v >> 8);
                a[5] = static_cast<uint8_t>(v);
            }
            break;
        case 0x801:
            a[2] = 0x05;
            a[3] = options_.hardwareRevision;
            a[4] = options_.firmwareMajor;
            a[5] = options_.firmwareMinor;
            a[6] = static_cast<uint8_t>(options_.firmwareBuild >> 8);
            a[7] = static_cast<uint8_t>(options_.firmwareBuild);
            break;
        case 0x802:
            if (need(1) && request[0] == 1) {
                // PROG pulse: the FPGA loses its configuration.
                running_ = false;
                picFlags_ = 0;
                // Equal counters end an upload in progress, so acceptImage() takes nothing more
                // until the next 0x803.
                expected_ = received_ = 0;
            }
            break;
        case 0x803:
            if (need(4)) {
                // The bytes 0x40 0x42 0x0F announce 0x0F4240 = 1000000 image bytes.
                expected_ = static_cast<size_t>(request[0]) | static_cast<size_t>(request[1]) << 8 |
                            static_cast<size_t>(request[2]) << 16;
                received_ = 0;
                uploadFlag_ = request[3];
                // A wrong length rules out a match from the start; otherwise this holds until
                // acceptImage() meets a differing byte.
                uploadMatches_ = uploadFlag_ == 0 && expected_ == kEmbeddedBitstreamImageSize;
                if (uploadFlag_ == 0) {
                    running_ = false;
                    picFlags_ = 0;
                }
                effects.uploadStarted = true;
                // acceptImage() returns early when nothing is expected, so an empty upload has to
                // be finished here. Its event is dropped; the result shows in the PIC flags.
                if (expected_ == 0) {
                    finishUpload();
                }
            }
            break;
        case 0x804: {
            // Capped rather than cut to 16 bits: 65536 bytes pending would otherwise read as 0.
            const size_t pending = std::min<size_t>(imageBytesExpected(), 0xFFFF);
            a[2] = picFlags_;
            a[3] = static_cast<uint8_t>(pending);
            a[4] = static_cast<uint8_t>(pending >> 8);
            a[7] = configFlags();
            break;
        }
        case 0x805:
        case 0x806:
            break;
        case 0x807:
            need(1);
            break;
        case 0x808:
            if (need(2)) {
                const size_t n = request[0];
                const size_t reg = request[1];
                // The last register read must exist: 4 bytes from 252 are allowed, 4 from 253
                // fail. With n at most 4, the copy below also stays within the 8-byte answer.
                if (n < 1 || n > 4 || reg + n > registers_.size()) {
                    a[1] = 1;
                    break;
                }
                for (size_t i = 0; i < n; ++i) {
                    a[4 + i] = registerByte(reg + i);
                }
            }
            break;
        case 0x809:
        case 0x80A:
            break;
        case 0x80C:
            if (need(1) && request[0] == 1) {
                effects.clearInPipe = true;
                effects.clearOutPipe = true;
            }
            break;
        case 0x80D:
            if (need(1)) {
                if (request[0] == 0) {
                    effects.clearInPipe = true;
                } else if (request[0] == 1) {
                    effects.clearOutPipe = true;
                } else {
                    a[1] = 1;
                }
            }
            break;
        // Functions such as 0x80B pass the range check above but have no case, so they fail here.
        default:
            a[1] = 1;
            break;
    }
    return a;
}

// Bytes beyond the announced length are left to the caller, which learns from the return value how
// many were taken.
size_t SimController::acceptImage(std::span<const uint8_t> bytes, SimUploadEvent& event) {
    event = SimUploadEvent::kNone;
    const size_t take = std::min(bytes.size(), imageBytesExpected());
    // Without an upload both counters are equal, so going on would run finishUpload() again and
    // could change the PIC flags.
    if (take == 0) {
        return 0;
    }
    if (uploadMatches_) {
        // received_ still counts the earlier chunks here, so the comparison continues where the
        // last one ended.
        const uint8_t* image = embeddedBitstreamData() + kEmbeddedBitstreamImageOffset + received_;
        for (size_t i = 0; i < take && uploadMatches_; ++i) {
            uploadMatches_ = bytes[i] == reverseBits(image[i]);
        }
    }
    // Bytes count even after a mismatch, so a wrong image is taken in full before it fails.
    received_ += take;
    if (received_ == expected_) {
        event = finishUpload();
    }
    return take;
}

SimUploadEvent SimController::finishUpload() {
    expected_ = received_ = 0;
    // The image state is kept, and the PIC flags are rebuilt from it.
    if (uploadFlag_ != 0) {
        picFlags_ = running_ ? kPicDone | kPicInit : kPicInit;
        return SimUploadEvent::kUnchanged;
    }
    // Tested before the match, so even the right image fails: with 2 armed, two flag-0 uploads
    // fail and the third is judged by its content. running_ is already false since the 0x803
    // request.
    if (crcFailures_ > 0) {
        --crcFailures_;
        picFlags_ = 0;
        return SimUploadEvent::kImageFailed;
    }
    if (uploadMatches_) {
        running_ = true;
        picFlags_ = kPicDone | kPicInit;
        return SimUploadEvent::kImageStarted;
    }
    picFlags_ = kPicInit;
    return SimUploadEvent::kImageFailed;
}

}  // namespace trlab
