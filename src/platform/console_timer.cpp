/*
 * Makes no system call: requests succeed at once, and the reported minimum is 1 ms.
 */
#include "platform/console_timer.h"

namespace trlab {

bool ConsoleTimerMinPeriod(unsigned& periodMs) {
    periodMs = 1;
    return true;
}

bool ConsoleTimerBeginPeriod(unsigned) {
    return true;
}

void ConsoleTimerEndPeriod(unsigned) {}

}  // namespace trlab
