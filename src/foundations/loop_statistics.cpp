/*
 * Measures the time between successive ticks of a loop and, once those times add up to more than
 * the period, condenses them into one text line. The tick without an argument reads the clock and
 * logs the line; the one taking a time does the arithmetic. Only the enabled flag is atomic, so
 * the counters rely on a single ticking thread.
 */
#include "foundations/loop_statistics.h"

#include <chrono>
#include <iomanip>
#include <sstream>

#include "foundations/logging.h"

namespace trlab {

LoopStatistics::LoopStatistics(std::string name, std::uint32_t periodUs)
    : name_(std::move(name)), periodUs_(periodUs) {}

void LoopStatistics::setEnabled(bool enabled) {
    enabled_.store(enabled, std::memory_order_relaxed);
    QX_LOG(logging::status) << "Loop statistic of " << name_
                            << (enabled ? " enabled." : " disabled.");
}

std::uint64_t LoopStatistics::timeOfDayUs() {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(sinceEpoch.count()) % kDayUs;
}

void LoopStatistics::tick() {
    if (!isEnabled()) {
        return;
    }
    if (auto line = tick(timeOfDayUs())) {
        logging::logText(logging::status, *line);
    }
}

std::optional<std::string> LoopStatistics::tick(std::uint64_t nowUs) {
    ++loops_;
    // Times restart at 0 each midnight. With the last tick at 86,399,999,000 and this one at
    // 1,000, nowUs becomes 86,400,001,000 and the duration 2,000; the modulo below stores 1,000
    // again.
    if (nowUs < lastTickUs_) {
        nowUs += kDayUs;  // past midnight
    }
    const auto duration = static_cast<std::uint32_t>(nowUs - lastTickUs_);
    sumUs_ += duration;
    if (duration > maximumUs_) {
        maximumUs_ = duration;
        longestAtUs_ = lastTickUs_;
    }
    if (duration < minimumUs_) {
        minimumUs_ = duration;
    }
    lastTickUs_ = nowUs % kDayUs;

    std::optional<std::string> line;
    if (sumUs_ > periodUs_) {
        totalLoops_ += loops_;
        // The very first tick is measured from 0, not from an earlier pass. If it ends a period by
        // itself, the total is 1 and no line is made.
        if (totalLoops_ > 1) {
            line = formatLine(name_, detail_, loops_, totalLoops_, minimumUs_, sumUs_, maximumUs_,
                              longestAtUs_);
        }
        minimumUs_ = 0xFFFFFFFF;
        maximumUs_ = 0;
        sumUs_ = 0;
        loops_ = 0;
    }
    return line;
}

std::string LoopStatistics::formatLine(const std::string& name, const std::string& detail,
                                       std::uint32_t loops, std::uint64_t totalLoops,
                                       std::uint32_t minimumUs, std::uint32_t sumUs,
                                       std::uint32_t maximumUs, std::uint64_t longestAtUs) {
    const double average = loops == 0 ? 0.0 : static_cast<double>(sumUs) / loops;
    std::ostringstream text;
    text << "Loop statistics of " << std::setw(12) << name << " (" << detail
         << "): loops = " << std::setw(6) << loops << '/' << std::setw(8) << totalLoops
         << std::fixed << std::setprecision(2) << ", min = " << std::setw(7) << minimumUs / 1000.0
         << "ms, avg = " << std::setw(7) << average / 1000.0 << "ms, max = " << std::setw(7)
         << maximumUs / 1000.0 << "ms (" << longestAtUs << ").";
    std::string line = text.str();
    // The larger factor is tested first, as it implies the smaller. With an average of 2,000 us, a
    // maximum of 25,000 gives two marks and 250,000 gives four. A single pass equals its average
    // and gets the stars.
    if (maximumUs > 100.0 * average) {
        line += " !!!!";
    } else if (maximumUs > 10.0 * average) {
        line += " !!";
    } else if (loops < 2) {
        line += " ***";
    }
    return line;
}

}  // namespace trlab
