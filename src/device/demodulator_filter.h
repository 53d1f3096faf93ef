// The factors between a demodulator's time constant, 3 dB bandwidth and noise-equivalent
// bandwidth for a cascade of 1 to 8 identical first-order low-pass stages.
//
// Ownership: a plain value.
// Thread-safety: immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>

namespace trlab {

class DemodulatorFilter {
  public:
    explicit DemodulatorFilter(std::uint64_t order) : order_(order) {}

    // Both throw QXAPIException "Illegal order for demodulator." for an order outside 1..8.
    double factor3dB() const;
    double factorNEBW() const;

    double bw3dBToNEBW(double bw3dB) const { return bw3dB * factorNEBW() / factor3dB(); }
    // factor3dB / (2 pi x), x at least 1e-15 (NaN passes): a 3 dB bandwidth in Hz gives the
    // time constant in seconds, and a time constant the bandwidth.
    double bw3dBToTc(double x) const;

  private:
    std::uint64_t order_;
};

}  // namespace trlab
