// Fuzz target of the calibration blob reader: arbitrary bytes, as a calibration file or a
// device's flash may hold them. Nothing may make the reader read outside the blob; its only
// way out of a bad blob is QXException, which leaves the set untouched. A blob it accepts
// must survive writing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundations/qx_exception.h"
#include "modules/calibration/calibration_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    trlab::CalibTraces set;
    set.comment = "untouched";
    try {
        trlab::parseCalibTraceBlob(set, bytes);
    } catch (const trlab::QXException&) {
        if (set.comment != "untouched" || !set.traces.empty()) {
            std::abort();
        }
        return 0;
    }
    std::vector<std::uint8_t> written;
    trlab::writeCalibTraceBlob(set, written);
    if (written.empty()) {
        if (!set.traces.empty()) {
            std::abort();
        }
        return 0;
    }
    trlab::CalibTraces again;
    std::vector<std::uint8_t> rewritten;
    try {
        trlab::parseCalibTraceBlob(again, written);
    } catch (const trlab::QXException&) {
        std::abort();
    }
    trlab::writeCalibTraceBlob(again, rewritten);
    if (rewritten != written) {
        std::abort();
    }
    return 0;
}
