/*
 * Computes the ratio J1/J0 of the Bessel functions, singly or as a table sampled on an evenly
 * spaced index grid. The table is filled through the same ratio function that callers can use
 * directly, so both agree at the grid points.
 */
#include "modules/mod_bessel_table.h"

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

ModsBesselTable buildTable() {
    ModsBesselTable table{};
    const double step = kModsBesselMaxIndex * (1.0 / 1023.0);
    for (std::size_t i = 0; i < kModsBesselEntries; ++i) {
        // Each point is multiplied out from i, not summed step by step, so rounding does not
        // accumulate; entry 1023 lies at about kModsBesselMaxIndex.
        table.indexGrid[i] = static_cast<double>(i) * step;
        table.ratio[i] = modsBesselRatio(table.indexGrid[i]);
    }
    return table;
}

}  // namespace

const ModsBesselTable& modsBesselTable() {
    // Built on the first call and shared by reference afterwards.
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
    // With errno_on_error a failed evaluation can come back as NaN, so it is answered like a zero
    // of J0: infinity. Index 0 gives 0 / 1 = 0.
    if (j0 == 0.0 || std::isnan(j0)) {
        return infinity;
    }
    return j1 / j0;
}

}  // namespace trlab
