#pragma once
// The tracked double: a changed flag and a value, with which the server modules follow
// derived settings. A change stays recorded until the owner clears the flag.
//
// Ownership: plain value. Thread-safety: none; the owner serialises access.

#include <utility>

namespace trlab {

// first: changed flag, second: value; {false, 0.0} when made.
using TrackedDouble = std::pair<bool, double>;

// Stores `value` when it differs from the held one by more than the double epsilon (a NaN
// never differs) and returns whether it did; the flag is set by a change and never cleared.
bool assignIfChangedSticky(TrackedDouble& tracked, double value);
// The same test, but the flag always tells the outcome of this assignment: set on a change,
// cleared otherwise.
bool assignIfChanged(TrackedDouble& tracked, double value);

}  // namespace trlab
