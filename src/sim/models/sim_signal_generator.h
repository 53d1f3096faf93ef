// The external test signal as a generator gives it out: its phase runs on at its frequency, so
// a change of frequency keeps the wave continuous (a step or ramp of the frequency is what a
// tracking loop sees), and the phase asked for is an offset on that running phase: the wave is
// the sine of the angle 2 pi (integral of the frequency over time) + phase. A signal that has kept
// one frequency since time 0 therefore has the asked phase at time 0, and a change of the asked
// phase turns the wave by the difference at the moment of the change. Amplitude, noise and
// wave form take effect as they are.
//
// Ownership: value type. Lifetime: holds no references.
// Thread-safety: one caller at a time.
#pragma once

#include "sim/models/sim_demod_model.h"

namespace trlab {

class SimSignalGenerator {
  public:
    // `asked` from time 0 on.
    explicit SimSignalGenerator(const SimTestSignal& asked = {});

    // `asked` from `seconds` on: the angle the wave has reached then runs on at the new
    // frequency, turned by the new phase less the old.
    void set(const SimTestSignal& asked, double seconds);

    // The wave from the last change on, as a line whose phase is that at time 0 (what the
    // models take: the cosine of 2 pi frequency t + phase, SimSineLine), kept within -pi..pi.
    const SimTestSignal& line() const { return line_; }
    // What was last asked for.
    const SimTestSignal& asked() const { return asked_; }

  private:
    SimTestSignal asked_;
    SimTestSignal line_;
};

}  // namespace trlab
