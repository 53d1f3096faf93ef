/*
 * Streams numbers in the forms log lines use: zero-padded hexadecimal, fixed decimals and clock
 * time. Each operator first makes a KeptFormat and then replaces the stream's flags as a whole, so
 * that a caller's showbase or showpos cannot alter the number. The guard's destructor puts the
 * format back once the number is out.
 */
#include "foundations/log_numbers.h"

#include <iomanip>
#include <ostream>

namespace trlab::logging {

namespace {

// Restores the stream's flags, fill and precision when it ends.
class KeptFormat {
  public:
    explicit KeptFormat(std::ostream& stream)
        : stream_(stream),
          flags_(stream.flags()),
          fill_(stream.fill()),
          precision_(stream.precision()) {}
    KeptFormat(const KeptFormat&) = delete;
    KeptFormat& operator=(const KeptFormat&) = delete;
    ~KeptFormat() {
        stream_.flags(flags_);
        stream_.fill(fill_);
        stream_.precision(precision_);
    }

  private:
    std::ostream& stream_;
    std::ios_base::fmtflags flags_;
    char fill_;
    std::streamsize precision_;
};

}  // namespace

std::ostream& operator<<(std::ostream& stream, HexDigits number) {
    const KeptFormat kept(stream);
    stream.flags(std::ios_base::hex | std::ios_base::right);
    return stream << std::setfill('0') << std::setw(number.digits) << number.value;
}

std::ostream& operator<<(std::ostream& stream, FixedDecimals number) {
    const KeptFormat kept(stream);
    stream.flags(std::ios_base::fixed | std::ios_base::right);
    return stream << std::setprecision(number.decimals) << number.value;
}

std::ostream& operator<<(std::ostream& stream, ClockTime time) {
    const KeptFormat kept(stream);
    stream.flags(std::ios_base::dec | std::ios_base::right);
    const long long total = time.duration.count();
    // 3661 seconds give 1, 61 % 60 = 1 and 1, so 01:01:01. Hours are not wrapped at 24. The width
    // is set for each part because every output resets it to zero.
    return stream << std::setfill('0') << std::setw(2) << total / 3600 << ':' << std::setw(2)
                  << (total / 60) % 60 << ':' << std::setw(2) << total % 60;
}

}  // namespace trlab::logging
