// The simulated instrument's USB controller: answers the driver's control requests (IOCTLs)
// and runs the FPGA configuration (image upload).
//
// Every answer is 8 bytes: byte 0 is 0, byte 1 the failure flag, the rest per request:
//   0x800 getQXValue    {index}            bytes 2-5: value, big-endian (index 0: serial)
//   0x801 getVersions   {}                 bytes 2, 3: board id and hardware revision,
//                                          4, 5: firmware major, minor; 6-7: build (BE)
//   0x802 reset         {value}            value 1 clears the FPGA (no image, upload ends)
//   0x803 startProgram  {len 24-bit LE, flag}  the next `len` OUT bytes are image data
//   0x804 getConfigStatus {}               byte 2 PIC flags, bytes 3-4 image bytes still
//                                          expected (LE, capped), byte 7 config flags
//   0x805 getStats      {index}            byte 2: count << 4, bytes 3-4: value (BE); all 0
//   0x806 dummyRead, 0x807 lockIn {value}  no effect
//   0x808 readRegister  {n 1-4, register}  bytes 4..3+n: controller register bytes
//   0x809 / 0x80A pipe time-outs           taken by the host's driver; answered with zeros
//   0x80C vendorReset   {value}            value 1: fresh OUT parser, queued IN data dropped
//   0x80D clearPipe     {pipe}             pipe 0 (IN): queued IN data dropped,
//                                          pipe 1 (OUT): the OUT packet in progress dropped
// Unknown codes and short requests set the failure flag.
//
// Controller registers: 16-27 six u16 LE (1.2 V, 1.8 V, 2.5 V, 3.3 V, 5.0 V in mV, then the
// temperature in degrees C); 32-35 serial (LE); 36-39 part number (LE); 40: hardware revision,
// device type code (1 KT5LI, 2 KT5IS), 0, 0.
//
// Image upload: a flag-0 upload stops the running image; once all announced bytes arrived it
// runs if they are the embedded image (as the host sends it, each byte bit-reversed), with PIC
// flags 0x88. Other data ends with 0x08 (INIT but no DONE). A flag-1 upload (the host's zero
// image) leaves the image state as it was. Armed CRC failures end flag-0 uploads with 0x00.
//
// Ownership: value type. Thread-safety: none; used under its instrument's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/layout/sim_options.h"

namespace trlab {

// Control code of driver function `f` (0x800 ...).
constexpr uint32_t SimIoctlCode(uint32_t f) {
    return 0x43226000 + 4 * (f - 0x800);
}

// What a control request asks of the rest of the instrument.
struct SimIoctlEffects {
    bool clearInPipe = false;
    bool clearOutPipe = false;
    // startProgram: the OUT stream switches to image data.
    bool uploadStarted = false;
};

enum class SimUploadEvent {
    kNone,          // still taking image bytes, or no upload
    kImageStarted,  // a complete flag-0 upload of the embedded image: the image runs
    kImageFailed,   // a flag-0 upload ended without a running image
    kUnchanged,     // a flag-1 upload ended; the image state is as before
};

class SimController {
  public:
    static constexpr uint8_t kPicDone = 0x80;
    static constexpr uint8_t kPicInit = 0x08;
    static constexpr uint8_t kConfigTakingData = 0x02;

    explicit SimController(const SimInstrumentOptions& options);

    std::array<uint8_t, 8> handle(uint32_t code, std::span<const uint8_t> request,
                                  SimIoctlEffects& effects);

    // Image bytes still expected by the upload in progress (0: none in progress).
    size_t imageBytesExpected() const { return expected_ - received_; }
    // Takes up to imageBytesExpected() bytes of image data; returns how many it took.
    size_t acceptImage(std::span<const uint8_t> bytes, SimUploadEvent& event);

    bool imageRunning() const { return running_; }
    void setImageRunning(bool running);
    uint8_t picFlags() const { return picFlags_; }
    uint8_t configFlags() const { return imageBytesExpected() > 0 ? kConfigTakingData : 0; }

    // Test control: make requests fail (code 0: every request); arm upload CRC failures.
    void setIoctlFailure(uint32_t code, bool fail);
    void failUploads(unsigned count) { crcFailures_ = count; }

  private:
    uint8_t registerByte(size_t index) const { return registers_[index]; }
    SimUploadEvent finishUpload();

    std::array<uint8_t, 256> registers_{};
    const SimInstrumentOptions options_;
    bool running_;
    uint8_t picFlags_;
    size_t expected_ = 0;
    size_t received_ = 0;
    uint8_t uploadFlag_ = 0;
    bool uploadMatches_ = false;
    unsigned crcFailures_ = 0;
    bool failAll_ = false;
    std::array<bool, 16> failFunction_{};
};

}  // namespace trlab
