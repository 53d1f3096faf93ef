// The system timer resolution. Linux timers and sleeps already run at a fine resolution, so
// raising it is a no-op that reports success.
//
// Thread-safety: every function may be called from any thread.
#pragma once

namespace trlab {

// The smallest timer period in milliseconds that can be asked for; false when unknown.
bool ConsoleTimerMinPeriod(unsigned& periodMs);

// Raises the timer resolution to `periodMs` for the rest of the run; true on success.
bool ConsoleTimerBeginPeriod(unsigned periodMs);

// Gives back what ConsoleTimerBeginPeriod asked for.
void ConsoleTimerEndPeriod(unsigned periodMs);

}  // namespace trlab
