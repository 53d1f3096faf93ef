/*
 * Copies list bytes from the address's offset in the aperture; output past the list's end is left
 * untouched.
 */
#include "sim/areas/sim_feature_list_area.h"

namespace trlab {

void SimFeatureListArea::read(SimAreaContext&, uint32_t address, std::span<uint8_t> out) {
    const size_t offset = address - SimFeatureLayout::kListAddress;
    for (size_t i = 0; i < out.size() && offset + i < bytes_.size(); ++i) {
        out[i] = bytes_[offset + i];
    }
}

}  // namespace trlab
