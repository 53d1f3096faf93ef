#include "sim/areas/sim_features_block_area.h"

namespace trlab {

SimFeaturesBlockArea::SimFeaturesBlockArea(const SimFeatureRange& range,
                                           const SimInstrumentOptions& options)
    : range_(range) {
    // Bytes 0-51: the serial number and the firmware version, for whoever reads them.
    for (int i = 0; i < 4; ++i) {
        block_[static_cast<size_t>(i)] = static_cast<uint8_t>(options.serial >> (8 * i));
    }
    block_[4] = options.firmwareMajor;
    block_[5] = options.firmwareMinor;
    uint8_t* control = block_.data() + kControlWordOffset;
    control[0] = static_cast<uint8_t>(static_cast<uint8_t>(options.deviceType) << 6);
    control[1] = options.hardwareRevision & 7u;
    control[7] = 0x4B;  // 'K': the word is never zero
}

void SimFeaturesBlockArea::read(SimAreaContext&, uint32_t address, std::span<uint8_t> out) {
    const size_t offset = address - range_.base;
    for (size_t i = 0; i < out.size() && offset + i < block_.size(); ++i) {
        out[i] = block_[offset + i];
    }
}

}  // namespace trlab
