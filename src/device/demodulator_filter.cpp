/*
 * Gives the bandwidth factors of a demodulator filter by its order and turns a 3 dB bandwidth into
 * the filter's time constant. Both factor lookups share one range check.
 */
#include "device/demodulator_filter.h"

#include "foundations/qx_exception.h"

namespace trlab {
namespace {

// sqrt(2^(1/n) - 1) and the noise-equivalent factors, as measured for orders 1 to 8.
constexpr double k3dB[8] = {1.0,
                            0.643594252905583,
                            0.509824528533959,
                            0.434979442046082,
                            0.385614256734674,
                            0.349945779099238,
                            0.322629065141088,
                            0.300845030979835};
constexpr double kNEBW[8] = {1.570796326794897, 0.785398163397448, 0.589048622548086,
                             0.490873852123405, 0.429512264413489, 0.386562922927733,
                             0.354349660176354, 0.329039104803442};

// Order 4 gives index 3. Order 0 must be refused before the subtraction, which would wrap around.
std::uint64_t indexOf(std::uint64_t order) {
    if (order < 1 || order > 8) {
        QX_THROW(QXAPIException("Illegal order for demodulator."));
    }
    return order - 1;
}

}  // namespace

double DemodulatorFilter::factor3dB() const {
    return k3dB[indexOf(order_)];
}

double DemodulatorFilter::factorNEBW() const {
    return kNEBW[indexOf(order_)];
}

double DemodulatorFilter::bw3dBToTc(double x) const {
    // The floor keeps the divisor above zero for zero or negative bandwidths. At order 1, a
    // bandwidth of 1 gives 1 / (2 * pi), about 0.159.
    const double bandwidth = x < 1e-15 ? 1e-15 : x;
    return factor3dB() / (2.0 * 3.141592653589793 * bandwidth);
}

}  // namespace trlab
