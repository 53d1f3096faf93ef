/*
 * Counts samples from an origin: due() hands out those the elapsed time calls for beyond sent_,
 * and setRate() restarts both.
 */
#include "sim/areas/sim_sample_pacer.h"

#include <algorithm>
#include <cmath>

namespace trlab {

void SimSamplePacer::setRate(double perSecond, std::chrono::steady_clock::time_point now) {
    // NaN <= 0 is false, so NaN needs its own test.
    rate_ = std::isnan(perSecond) || perSecond <= 0.0 ? 0.0 : std::min(perSecond, kMaxRate);
    origin_ = now;
    sent_ = 0;
}

uint32_t SimSamplePacer::due(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::time_point* times, uint32_t capacity) {
    if (rate_ <= 0.0 || now < origin_) {
        return 0;
    }
    const double seconds = std::chrono::duration<double>(now - origin_).count();
    const uint64_t total = static_cast<uint64_t>(seconds * rate_) + 1;  // one at the origin
    if (total - sent_ > std::min(capacity, kMaxPerTick)) {
        // Skips the oldest: at 1000 per second with room for 1000, 2.5 s gives total 2501, so
        // sent_ jumps from 0 to 1501.
        sent_ = total - std::min(capacity, kMaxPerTick);
    }
    uint32_t n = 0;
    for (; sent_ < total; ++sent_) {
        // Worked out from the origin each time, so rounding doesn't add up.
        times[n++] = origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(sent_ / rate_));
    }
    return n;
}

}  // namespace trlab
