#pragma once
// The impedance calibration files: one per device and kind ("Internal", "User"), named
// <kind>Calibration_<device>.cal in the folder chain "Tessaro Labs"/"Corvane"/"veRodove"
// under the user setting folder, each holding exactly one calibration blob. Loading never
// creates the folder; saving creates it when missing and replaces the file only once the new
// content is completely on disk, keeping the file's permissions and a symbolic link in its
// place (the link's target is replaced).
//
// Ownership: none; callers own the byte vectors and the information text.
// Thread-safety: safe from any thread, but two saves of the same file must not overlap (the
// device's loop thread runs them one after the other).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "device/state/value_reply.h"
#include "modules/calibration/calibration_blob.h"
#include "modules/calibration/impedance_calibration.h"

namespace trlab {

// The calibration folder; throws QXException when the user setting folder cannot be found.
std::filesystem::path calibrationFolder();

// <folder>/<kindWord>Calibration_<deviceName>.cal; throws as calibrationFolder.
std::filesystem::path calibrationFilePath(const std::string& kindWord,
                                          const std::string& deviceName);

// Reads the file of that kind into out. True only when a non-empty regular file of at most
// maxBytes bytes was read. A missing file is logged; anything else that cannot be taken (an
// empty file, one larger than any valid calibration, a FIFO or a folder in its place, a read
// error) is refused without reading it, logged and told in info, as is a failed folder
// lookup (info is left alone otherwise). Device type code 0 keeps its calibration in files;
// other codes read nothing (code 1 says so in the log).
bool loadCalibrationFile(std::vector<std::uint8_t>& out, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info,
                         std::size_t maxBytes = largestCalibBlobBytes(kLargestByteArrayReply));

// Writes blob as the file of that kind through a temporary file in the same folder, renamed
// over the old file once written and closed (through a symbolic link to the file it names;
// an existing file keeps its permissions, a new one gets 0666 less the umask); logs "Saved calibration data." and returns true
// only then. On failure the old file stays, the reason is logged and put in info. Device type
// codes other than 0 write nothing.
bool saveCalibrationBlob(const std::vector<std::uint8_t>& blob, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info);

// Saves the set's blob as saveCalibrationBlob does. A set without traces writes nothing and
// logs that there is no data, leaving an existing file as it is.
bool saveCalibrationFile(const CalibTraces& set, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info);

}  // namespace trlab
