#include "foundations/tracked_double.h"

#include <cmath>
#include <limits>

namespace trlab {

bool assignIfChangedSticky(TrackedDouble& tracked, double value) {
    // A comparison with a NaN is false, so a NaN on either side counts as no change.
    const bool changed = std::fabs(tracked.second - value) > std::numeric_limits<double>::epsilon();
    if (changed) {
        tracked.second = value;
        tracked.first = true;
    }
    return changed;
}

bool assignIfChanged(TrackedDouble& tracked, double value) {
    tracked.first = false;
    return assignIfChangedSticky(tracked, value);
}

}  // namespace trlab
