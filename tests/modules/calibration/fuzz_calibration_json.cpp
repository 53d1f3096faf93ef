// Fuzz target of the calibration JSON reader: arbitrary bytes, as a client may write them to
// a calibration DATA node. The reader may only refuse them with CalibJsonError or (for an
// internal calibration of another device) QXException; a set it accepts must be written
// and read again without error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundations/qx_exception.h"
#include "modules/calibration/calibration_json_reader.h"
#include "modules/calibration/calibration_json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    trlab::CalibTraces set;
    try {
        trlab::parseCalibTraceJSON(set, bytes, "DEV12");
    } catch (const trlab::CalibJsonError&) {
        return 0;
    } catch (const trlab::QXException&) {
        return 0;
    }
    std::vector<std::uint8_t> written;
    try {
        trlab::writeCalibTraceJSON(set, written);
    } catch (const trlab::QXException&) {
        return 0;  // a mode number outside the table has no text
    }
    trlab::CalibTraces again;
    try {
        // A DEVICE member before MODE skips the device check; the written text has MODE first.
        trlab::parseCalibTraceJSON(again, written, set.device);
    } catch (...) {
        std::abort();
    }
    if (again.traces.size() != set.traces.size()) {
        std::abort();
    }
    return 0;
}
