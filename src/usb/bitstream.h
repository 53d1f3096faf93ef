// Bitstream: an FPGA configuration image parsed out of its .bit container, ready to upload.
//
// The container is a sequence of fields, each introduced by a key byte ('a' design, 'b' part
// name, 'c' date, 'd' time: u16 big-endian length and a NUL-terminated text; 'e' image: u32
// big-endian length and the bytes); other bytes are passed over one at a time. configure()
// checks the part name against the FPGA type the creator asked for and stores the image with
// every byte bit-reversed, as the device's configuration port takes it.
//
// Ownership: owns its image. Thread-safety: none; belongs to the thread that created it.
#pragma once

#include <cstdint>
#include <vector>

namespace trlab {

class Bitstream {
  public:
    // FPGA types of the part table.
    static constexpr int32_t kFpgaType3sd3400 = 2;
    static constexpr int32_t kFpgaType3sd1800 = 1;

    Bitstream(bool valid, int32_t fpgaType) : valid_(valid ? 1 : 0), fpgaType_(fpgaType) {}
    // An image given directly (already in device bit order), for example the zero image.
    Bitstream(bool valid, int32_t fpgaType, std::vector<uint8_t> image)
        : valid_(valid ? 1 : 0), fpgaType_(fpgaType), image_(std::move(image)) {}

    // Parses `length` bytes at `data`. On success the image holds the bit-reversed
    // configuration data and valid() is true; on failure throws QXBitstreamException
    // ("Illegal bitstream. " + detail) and leaves the object as it was. A null `data` is taken
    // as no data at all.
    void configure(const uint8_t* data, uint32_t length);

    bool valid() const { return valid_ != 0; }
    int32_t fpgaType() const { return fpgaType_; }
    const std::vector<uint8_t>& image() const { return image_; }

    // Bit 0 exchanged with bit 7, 1 with 6, 2 with 5, 3 with 4.
    static uint8_t reverseBits(uint8_t byte);

  private:
    uint8_t valid_;
    int32_t fpgaType_;
    std::vector<uint8_t> image_;
};

}  // namespace trlab
