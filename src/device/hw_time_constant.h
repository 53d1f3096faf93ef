// Conversion between a demodulator filter time constant (seconds) and its 18-bit register
// encoding: bit 0x20000 selects the coarse range (alpha in steps of 2^-18) over the fine
// range (steps of 2^-30); the low 17 bits hold the mantissa.
//
// Ownership: a plain value.
// Thread-safety: immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>

namespace trlab {

class HwTimeConstant {
  public:
    static constexpr std::uint32_t kCoarseBit = 0x20000;
    static constexpr std::uint32_t kMantissaLimit = 0x1FFFF;

    // The device families by their filter timing: 1 (210 MHz, 114 cycles per step, the
    // devices of this server), 2 (1.8 GHz, 128), 4 (60 MHz, 14).
    enum DeviceFamily_enum { kFamily1 = 1, kFamily2 = 2, kFamily4 = 4 };

    // The set of this device family: 210 MHz clock, 114 clock cycles per filter step.
    static HwTimeConstant deviceFamily1();

    HwTimeConstant(float clock, std::uint32_t cyclesPerStep);
    // Throws QXAPIException "Unknown device family." for a value not in the enumeration.
    explicit HwTimeConstant(DeviceFamily_enum family);

    // -1 / ln(1 - alpha) / (clock / cycles), the quotient in single precision.
    double registerToTc(std::uint32_t value) const;
    // The representable register value whose time constant lies nearest to tc, after
    // clamping tc to [minTc(), maxTc()] (a NaN is not clamped).
    std::uint32_t tcToRegister(double tc) const;

    // Whether the two time constants give the same register value.
    bool isSameRegister(double a, double b) const { return tcToRegister(a) == tcToRegister(b); }

    double minTc() const { return tcMin_; }     // tc(0x3FFFF)
    double borderTc() const { return tcMid_; }  // tc(4097)
    double maxTc() const { return tcMax_; }     // tc(1)

  private:
    float clock_;
    std::uint32_t cycles_;
    float fineScale_ = 1073741824.0f;  // 2^30
    float coarseScale_ = 262144.0f;    // 2^18
    double tcMin_ = 0.0;
    double tcMid_ = 0.0;
    double tcMax_ = 0.0;
};

}  // namespace trlab
