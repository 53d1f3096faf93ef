#include "modules/handlers/mod_bessel_table.h"

#include <math.h>  // jn: the C runtime's integer-order Bessel function

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/bessel.hpp>
#include <cmath>
#include <limits>

namespace trlab {

namespace {

// Report instead of throwing: the handler runs on the device loop and must not be ended by an
// index the Bessel functions cannot evaluate.
using QuietPolicy = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>>;

// The grid and its ratios are fixed to the last bit, since the recovered FM index is read
// off them: the product is grouped as (i x 2.4) x (1/1023) (another grouping rounds some
// entries differently), and J0 and J1 are the C runtime's integer-order Bessel functions.
// Over the grid J0 stays above zero (its first zero lies at 2.4048), so every ratio is finite.
ModsBesselTable buildTable() {
    ModsBesselTable table{};
    constexpr double inverseSteps = 1.0 / 1023.0;  // 0.0009775171065493646
    for (std::size_t i = 0; i < kModsBesselEntries; ++i) {
        const double beta = (static_cast<double>(i) * kModsBesselMaxIndex) * inverseSteps;
        table.indexGrid[i] = beta;
        table.ratio[i] = ::jn(1, beta) / ::jn(0, beta);
    }
    return table;
}

}  // namespace

const ModsBesselTable& modsBesselTable() {
    static const ModsBesselTable table = buildTable();
    return table;
}

double modsBesselRatio(double index) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (!std::isfinite(index)) {
        return infinity;
    }
    const double j0 = boost::math::cyl_bessel_j(0, index, QuietPolicy());
    const double j1 = boost::math::cyl_bessel_j(1, index, QuietPolicy());
    if (j0 == 0.0 || std::isnan(j0)) {
        return infinity;
    }
    return j1 / j0;
}

}  // namespace trlab
