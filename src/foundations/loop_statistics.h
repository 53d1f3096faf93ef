#pragma once
// The loop measurement of one worker thread: duration of each pass (from one tick to the
// next), with minimum, average and maximum printed at severity "status" about every 20 s
// while switched on.
//
// Ownership: embedded in its ThreadClass.
// Thread-safety: tick() runs on the measured thread only; setEnabled/isEnabled from any.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace trlab {

class LoopStatistics {
  public:
    static constexpr std::uint64_t kDayUs = 86'400'000'000ULL;

    explicit LoopStatistics(std::string name, std::uint32_t periodUs = 20'000'000);

    // Switches the measurement on or off and logs so; the counters are kept.
    void setEnabled(bool enabled);
    bool isEnabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

    // One pass of the loop, at the current UTC time of day; does nothing while disabled.
    void tick();
    // The same at `nowUs` microseconds since midnight UTC. Returns the line it printed, if
    // this tick ended a period that is printed.
    std::optional<std::string> tick(std::uint64_t nowUs);

    // Microseconds since midnight UTC.
    static std::uint64_t timeOfDayUs();

    // The printed line for one period, marker included.
    static std::string formatLine(const std::string& name, const std::string& detail,
                                  std::uint32_t loops, std::uint64_t totalLoops,
                                  std::uint32_t minimumUs, std::uint32_t sumUs,
                                  std::uint32_t maximumUs, std::uint64_t longestAtUs);

    void setDetail(std::string detail) { detail_ = std::move(detail); }

  private:
    std::string name_;
    std::string detail_;
    std::atomic<bool> enabled_{false};
    std::uint32_t periodUs_;
    std::uint64_t lastTickUs_ = 0;
    std::uint64_t totalLoops_ = 0;
    std::uint32_t loops_ = 0;
    std::uint32_t maximumUs_ = 0;
    std::uint32_t sumUs_ = 0;
    std::uint32_t minimumUs_ = 0xFFFFFFFE;
    std::uint64_t longestAtUs_ = 0;
};

}  // namespace trlab
