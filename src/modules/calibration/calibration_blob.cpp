/*
 * Turns a set of calibration traces into one byte vector and back. Writing appends fields in order
 * through BlobWriter and fills in lengths and end addresses once they are known; reading goes
 * through BlobReader at offsets computed from those addresses and counts. Writer and reader share
 * no layout table, so a field added, moved or resized in one has to be matched by hand in the
 * other. Addresses count from the first byte of the blob and are stored in 32 bits, so a blob has
 * to stay below 4 GiB.
 */
#include "modules/calibration/calibration_blob.h"

#include <bit>
#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "foundations/qx_exception.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;

constexpr std::uint32_t kFormatVersion = 1;
// The fixed header up to the end of the last text: 24 bytes of numbers, two texts of 8 and three
// of 32 give 136.
constexpr std::uint64_t kMinHeaderBytes = 136;
// One frequency and six complex values: 8 + 6 * 16 = 104.
constexpr std::uint32_t kPointRecordBytes = 104;
// The frequency and the first four complex values, which every record must have: 8 + 4 * 16 = 72.
constexpr std::uint32_t kMinPointRecordBytes = 72;

// Field widths of the header texts.
constexpr std::size_t kShortText = 8;
constexpr std::size_t kLongText = 32;

// Tests the raw number from a blob, so that a value outside the listed modes is refused before any
// trace is read.
bool knownMode(std::uint32_t mode) {
    switch (mode) {
        case ImpedanceCalibModeNone:
        case ImpedanceCalibModeSO:
        case ImpedanceCalibModeL:
        case ImpedanceCalibModeSL:
        case ImpedanceCalibModeOL:
        case ImpedanceCalibModeSOL:
        case ImpedanceCalibModeLLL:
        case ImpedanceCalibModeInternal:
            return true;
        default:
            return false;
    }
}

class BlobWriter {
  public:
    explicit BlobWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    std::size_t position() const { return out_.size(); }

    void u32(std::uint32_t value) { littleEndian(value, 4); }
    void u64(std::uint64_t value) { littleEndian(value, 8); }
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void complex(const Complex& value) {
        f64(value.real());
        f64(value.imag());
    }
    // Takes exactly width bytes, since the fields behind it are read at fixed offsets. A longer
    // text is cut; one that fills the field has no zero byte at its end, which BlobReader::text()
    // allows for.
    void text(const std::string& value, std::size_t width) {
        const std::size_t n = value.size() < width ? value.size() : width;
        out_.insert(out_.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
        out_.insert(out_.end(), width - n, 0);
    }
    // Overwrites four bytes already written; the offset must belong to an earlier placeholder.
    void u32At(std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out_[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

  private:
    // Lowest byte first, whatever the host's byte order: 0x01020304 with 4 bytes becomes 04 03 02
    // 01.
    void littleEndian(std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }
    std::vector<std::uint8_t>& out_;
};

[[noreturn]] void refuse(const char* message) {
    QX_THROW(QXException(message));
}

// Reads at absolute offsets; every read is checked against the blob's size in 64-bit
// arithmetic, so no address or count from the blob can lead outside it.
class BlobReader {
  public:
    explicit BlobReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    std::uint64_t size() const { return bytes_.size(); }

    // Refuses when [offset, offset + length) does not lie inside the blob.
    void need(std::uint64_t offset, std::uint64_t length) const {
        // Subtracting after the first test cannot wrap, whereas offset + length could. With a size
        // of 100, offset 96 and length 8 are refused because 8 > 4.
        if (offset > size() || length > size() - offset) {
            refuse("Calibration blob is shorter than its contents claim.");
        }
    }
    std::uint32_t u32(std::uint64_t offset) const {
        return static_cast<std::uint32_t>(littleEndian(offset, 4));
    }
    std::uint64_t u64(std::uint64_t offset) const { return littleEndian(offset, 8); }
    float f32(std::uint64_t offset) const { return std::bit_cast<float>(u32(offset)); }
    double f64(std::uint64_t offset) const { return std::bit_cast<double>(u64(offset)); }
    Complex complex(std::uint64_t offset) const {
        return {f64(offset), f64(offset + 8)};
    }
    // The field's bytes up to the first zero byte.
    std::string text(std::uint64_t offset, std::size_t width) const {
        need(offset, width);
        const auto* begin = bytes_.data() + offset;
        const void* zero = std::memchr(begin, 0, width);
        const std::size_t n =
            zero == nullptr ? width : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - begin);
        return std::string(reinterpret_cast<const char*>(begin), n);
    }
    std::vector<float> floats(std::uint64_t offset, std::uint32_t count) const {
        // Checked before the reserve, so a false count is refused instead of causing a huge
        // allocation.
        need(offset, 4ull * count);
        std::vector<float> values;
        values.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            values.push_back(f32(offset + 4ull * i));
        }
        return values;
    }

  private:
    std::uint64_t littleEndian(std::uint64_t offset, int length) const {
        need(offset, static_cast<std::uint64_t>(length));
        std::uint64_t value = 0;
        // Starts at the highest byte, so that each shift makes room for the next lower one.
        for (int i = length - 1; i >= 0; --i) {
            value = (value << 8) | bytes_[offset + static_cast<std::uint64_t>(i)];
        }
        return value;
    }
    const std::vector<std::uint8_t>& bytes_;
};

// Writes one trace as condition block, point table header and points. Both end addresses stand at
// its front but are known only after the parts they close, hence the two placeholders.
void writeTrace(BlobWriter& w, const CalibTrace& trace) {
    const std::size_t start = w.position();
    w.u32(0);  // trace end address, set below
    w.u32(0);  // condition end address, set below
    w.u32(trace.flags);
    w.u32(trace.voltageChannel);
    w.u32(static_cast<std::uint32_t>(trace.voltageRanges.size()));
    for (float range : trace.voltageRanges) {
        w.f32(range);
    }
    w.u32(trace.currentChannel);
    w.u32(static_cast<std::uint32_t>(trace.currentRanges.size()));
    for (float range : trace.currentRanges) {
        w.f32(range);
    }
    w.complex(trace.shortRL);
    w.complex(trace.openRC);
    w.complex(trace.loadRC);
    w.u32(trace.outputChannel);
    w.f32(trace.extVoltageGain);
    w.f32(trace.extCurrentGain);
    // Fills the gap before voltageOffset, which readTrace() expects 64 bytes after shortRL; the
    // reader skips these four bytes.
    w.u32(0);
    w.f64(trace.voltageOffset);
    w.f64(trace.currentOffset);
    w.complex(trace.short2tRL);
    w.complex(trace.open2tRC);
    w.complex(trace.load2tRC);
    // The condition block ends here, and the reader finds the point count at this address.
    w.u32At(start + 4, static_cast<std::uint32_t>(w.position()));

    const std::size_t m = trace.frequencies.size();
    w.u32(static_cast<std::uint32_t>(m));
    w.u32(kPointRecordBytes);
    // A stored trace has every step vector as long as its frequencies; a short one is written
    // as missing data rather than read past its end.
    const auto at = [](const std::vector<Complex>& steps, std::size_t i) {
        return i < steps.size() ? steps[i] : Complex(std::numeric_limits<double>::quiet_NaN(), 0.0);
    };
    for (std::size_t i = 0; i < m; ++i) {
        w.f64(trace.frequencies[i]);
        w.complex(at(trace.step0, i));
        w.complex(at(trace.step1, i));
        w.complex(at(trace.step2, i));
        w.complex(at(trace.commonMode, i));
        w.complex(at(trace.short2pt, i));
        w.complex(at(trace.load2pt, i));
    }
    w.u32At(start, static_cast<std::uint32_t>(w.position()));
}

// Reads the trace at t; returns its end address, where the next one starts.
std::uint64_t readTrace(const BlobReader& r, std::uint64_t t, CalibTraces& set) {
    // Zero is what an unfilled placeholder holds, so it is refused as a missing address.
    const std::uint64_t end = r.u32(t);
    const std::uint64_t conditionEnd = r.u32(t + 4);
    if (end == 0 || conditionEnd == 0) {
        refuse("Calibration format does not contain block length.");
    }
    CalibTrace trace;
    trace.flags = r.u32(t + 8);
    trace.voltageChannel = r.u32(t + 12);
    const std::uint32_t v = r.u32(t + 16);
    trace.voltageRanges = r.floats(t + 20, v);
    // The range lists vary in length, so later offsets are chained: a follows the voltage ranges,
    // q the current ranges. For t = 168, v = 2 and c = 1, a is 196 and q is 208; writeTrace()
    // would end this condition block at q + 128 = 336.
    const std::uint64_t a = t + 20 + 4ull * v;
    trace.currentChannel = r.u32(a);
    const std::uint32_t c = r.u32(a + 4);
    trace.currentRanges = r.floats(a + 8, c);
    const std::uint64_t q = a + 8 + 4ull * c;
    trace.shortRL = r.complex(q);
    trace.openRC = r.complex(q + 16);
    trace.loadRC = r.complex(q + 32);
    trace.outputChannel = r.u32(q + 48);
    trace.extVoltageGain = r.f32(q + 52);
    trace.extCurrentGain = r.f32(q + 56);
    std::uint64_t position = q + 64;
    // The block's end address tells which trailing fields exist. A block ending at q + 64 has no
    // offsets, and the trace keeps its initial ones.
    if (q + 80 <= conditionEnd) {
        trace.voltageOffset = r.f64(q + 64);
        trace.currentOffset = r.f64(q + 72);
        position = q + 80;
    }
    // Stand in when the block ends before its own values for these three; otherwise they are
    // overwritten just below.
    trace.short2tRL = trace.shortRL;
    trace.open2tRC = trace.openRC;
    trace.load2tRC = trace.loadRC;
    if (position + 48 <= conditionEnd) {
        trace.short2tRL = r.complex(position);
        trace.open2tRC = r.complex(position + 16);
        trace.load2tRC = r.complex(position + 32);
        position += 48;
    }
    // position is now the end of the fields taken from the block; an earlier end address would
    // make the point table overlap them.
    if (conditionEnd < position) {
        refuse("Illegal trace condition end address.");
    }

    const std::uint32_t m = r.u32(conditionEnd);
    const std::uint64_t recordBytes = r.u32(conditionEnd + 4);
    // Guarantees that the five reads made for every point stay within its own record.
    if (recordBytes < kMinPointRecordBytes) {
        refuse("Calibration point records are shorter than 72 bytes.");
    }
    // Both factors are below 2^32 and the start below 2^33: no overflow.
    const std::uint64_t pointsEnd = conditionEnd + 8 + recordBytes * m;
    // Has to precede the reserves: it limits m to what the blob can really hold.
    r.need(conditionEnd + 8, recordBytes * m);
    for (auto* steps : {&trace.step0, &trace.step1, &trace.step2, &trace.commonMode}) {
        steps->reserve(m);
    }
    trace.frequencies.reserve(m);
    if (recordBytes >= 88) {
        trace.short2pt.reserve(m);
    }
    if (recordBytes >= 104) {
        trace.load2pt.reserve(m);
    }
    for (std::uint64_t i = 0; i < m; ++i) {
        // Steps by the stored record size, so bytes beyond the known 104 are skipped. With
        // conditionEnd = 336 and 104-byte records, point 2 starts at 344 + 208 = 552.
        const std::uint64_t p = conditionEnd + 8 + recordBytes * i;
        trace.frequencies.push_back(r.f64(p));
        trace.step0.push_back(r.complex(p + 8));
        trace.step1.push_back(r.complex(p + 24));
        trace.step2.push_back(r.complex(p + 40));
        trace.commonMode.push_back(r.complex(p + 56));
        // Shorter records leave short2pt, and below 104 bytes load2pt, empty instead of as long as
        // the frequencies.
        if (recordBytes >= 88) {
            trace.short2pt.push_back(r.complex(p + 72));
        }
        if (recordBytes >= 104) {
            trace.load2pt.push_back(r.complex(p + 88));
        }
    }
    // A gap after the last point is accepted, an overlap is not.
    if (end < pointsEnd) {
        refuse("Illegal trace end address.");
    }
    set.addTrace(std::move(trace));
    // end >= pointsEnd > t, so every trace moves the position forward.
    return end;
}

}  // namespace

void writeCalibTraceBlob(const CalibTraces& set, std::vector<std::uint8_t>& out) {
    // Leaves out untouched, so an empty vector stands for a set without traces.
    if (set.traces.empty()) {
        return;
    }
    BlobWriter w(out);
    w.u32(0);  // total length, set at the end
    w.u32(kFormatVersion);
    // The header length counts from byte 8, where this field itself stands. With two delays it is
    // 176, and the first trace starts at 8 + 176 = 184.
    w.u32(static_cast<std::uint32_t>(160 + 8 * set.compensationDelays.size()));
    w.u32(set.mode);
    w.u32(static_cast<std::uint32_t>(set.traces.size()));
    w.u32(set.version);
    w.text(set.device, kShortText);
    w.text(set.preamp, kShortText);
    w.text(set.time, kLongText);
    w.text(set.comment, kLongText);
    w.text(set.lastInternalCalibration, kLongText);
    w.f64(set.start);
    w.f64(set.stop);
    w.u64(set.points);
    w.u32(static_cast<std::uint32_t>(set.compensationDelays.size()));
    // Pads the delay count to 8 bytes, so that the delays start at byte 168.
    w.u32(0);
    for (double delay : set.compensationDelays) {
        w.f64(delay);
    }
    for (const CalibTrace& trace : set.traces) {
        writeTrace(w, trace);
    }
    w.u32At(0, static_cast<std::uint32_t>(w.position()));
}

void parseCalibTraceBlob(CalibTraces& set, const std::vector<std::uint8_t>& bytes) {
    const BlobReader r(bytes);
    if (r.size() < 8) {
        refuse("Calibration blob is missing size and version.");
    }
    // An exact match is required: trailing bytes are refused just like a truncated blob.
    if (r.u32(0) != r.size()) {
        refuse("Illegal length of calibration blob.");
    }
    if (r.u32(4) > kFormatVersion) {
        refuse("Calibration format is not yet supported by current software.");
    }
    if (r.size() < kMinHeaderBytes) {
        refuse("Calibration format does not contain a header.");
    }
    CalibTraces read;
    const std::uint64_t headerLength = r.u32(8);
    read.mode = r.u32(12);
    if (!knownMode(read.mode)) {
        refuse("Calibration blob has an unknown calibration mode.");
    }
    const std::uint32_t traceCount = r.u32(16);
    read.version = r.u32(20);
    read.device = r.text(24, kShortText);
    read.preamp = r.text(32, kShortText);
    read.time = r.text(40, kLongText);
    read.comment = r.text(72, kLongText);
    read.lastInternalCalibration = r.text(104, kLongText);
    // 8 + 152 = 160 is the end of points, so this length covers all three sweep fields. A shorter
    // header leaves them at their initial values.
    if (headerLength >= 152) {
        read.start = r.f64(136);
        read.stop = r.f64(144);
        read.points = r.u64(152);
    }
    // Eight bytes more cover the delay count and its padding; the delays follow at 168.
    if (headerLength >= 160) {
        const std::uint32_t n = r.u32(160);
        r.need(168, 8ull * n);
        read.compensationDelays.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            read.compensationDelays.push_back(r.f64(168 + 8 * i));
        }
    }
    // The stored header length, not the fields read above, decides where the first trace starts;
    // from there each trace gives the address of the next.
    std::uint64_t position = 8 + headerLength;
    for (std::uint32_t i = 0; i < traceCount; ++i) {
        position = readTrace(r, position, read);
    }
    // Every refusal throws before this line, and only the local set has been filled until now.
    set = std::move(read);
}

std::size_t largestCalibBlobBytes(std::size_t jsonTextLimit) {
    // 3 bytes of JSON allow 105 bytes of blob, just above the 104 of one point. The product fits
    // only for limits up to a 35th of the largest std::size_t.
    return 35 * jsonTextLimit;
}

}  // namespace trlab
