// The impedance module's calibration exchange: clients' JSON on the DATA nodes, the INFO
// texts, the blobs of the calibration files (and of a flash-based device's calibration
// areas), and the store request that writes both files.
//
// A set is only ever replaced by one that was read completely: whatever fails on the way
// (the document, the blob, the text a client would read back) leaves the set in use as it
// was, and the reason goes to the log and to the set's INFO node with VALID 0.

#include <ostream>
#include <sstream>

#include "device/state/value_reply.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "modules/calibration/calibration_blob.h"
#include "modules/calibration/calibration_files.h"
#include "modules/calibration/calibration_json_reader.h"
#include "modules/calibration/calibration_json_writer.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_param_ids.h"

namespace trlab {

namespace {

// The INFO text of an internal set; `mode` is how the caller names the mode.
void internalCalibInfo(std::ostream& stream, const CalibTraces& set, const std::string& mode) {
    // The mode comes in as text because the two callers word it differently: the JSON path passes
    // its name, the blob loader its number.
    stream << "Mode: " << mode << "\nTime: " << set.time << "\nDevice: " << set.device
           << "\nVersion: " << set.version << "\nInternal Traces: " << set.traces.size()
           << "\nOpen Model: " << (set.lacksOpenData() ? 1 : 0) << "\nComment: " << set.comment;
}

// For a set that was read well but whose rewritten JSON is over the limit; textTooLargeMessage is
// for received text that was never parsed.
std::string tooLargeMessage(std::size_t length, std::size_t limit) {
    return "Calibration data too large: its JSON text has " + std::to_string(length) +
           " bytes, a client can read at most " + std::to_string(limit) + ".";
}

std::string textTooLargeMessage(std::size_t length, std::size_t limit) {
    return "Calibration text too large: " + std::to_string(length) +
           " bytes received, at most " + std::to_string(limit) +
           " (what a client can read back) are taken.";
}

// Takes the set as an argument so that a set still being checked can be described before it
// replaces userCalib_.
void userCalibInfoOf(std::ostream& stream, const CalibTraces& set) {
    stream << "Mode: " << impedanceCalibrationModeToString(set.mode) << "\nTime: " << set.time
           << "\nDevice: " << set.device << "\nVersion: " << set.version
           << "\nUser Traces: " << set.traces.size() << "\nComment: " << set.comment
           << "\nFreq Start: " << set.start << " Hz"
           << "\nFreq Stop: " << set.stop << " Hz"
           << "\nFreq Points: " << set.points;
}

}  // namespace

// True only when a client's JSON was taken. The flash buffers give false whether they loaded or
// not, so their outcome shows only in the log and in the INFO and VALID nodes.
bool ServerModuleImpedance::setParamVector(int paramId, std::uint64_t, std::uint64_t,
                                           const std::vector<std::uint8_t>& value) {
    switch (paramId) {
        case kModuleImpsCalibUserData:
        case kModuleImpsCalibInternalData:
            return writeCalibJson(paramId, value) == CalibWrite::Taken;
        case kModuleRawImpedanceCalibInternalData:
        case kModuleRawImpedanceCalibUserData: {
            const bool internal = paramId == kModuleRawImpedanceCalibInternalData;
            QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration)
                << "Impedance module " << instanceIndex()
                << (internal ? ": got internal" : ": got user")
                << " calibration data from flash buffer, size=" << value.size();
            // An empty buffer is logged and otherwise ignored: the set in use, its INFO and its
            // VALID stay as they were, so it cannot be used to erase a calibration.
            if (!value.empty()) {
                if (internal) {
                    loadInternalCalibration(value);
                } else {
                    loadUserCalibration(value);
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// Works in the order size check, parse, INFO text, trial write, replace. All that can refuse the
// data comes before the first member of the set is touched, and a new check belongs there too.
ServerModuleImpedance::CalibWrite ServerModuleImpedance::writeCalibJson(
    int paramId, const std::vector<std::uint8_t>& bytes) {
    const bool internal = paramId == kModuleImpsCalibInternalData;
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration)
        << (internal ? "Received internal calib data: " : "Received user calib data: ")
        << bytes.size();
    const char* readError =
        internal ? "Error reading calibration data: " : "Error reading compensation data: ";
    // A text longer than any answer could carry is refused before it is parsed: parsing
    // holds the device's loop, and the set could never be read back anyway.
    if (bytes.size() > calibTextLimit_) {
        reportCalibFailure(internal,
                           readError + textTooLargeMessage(bytes.size(), calibTextLimit_));
        return CalibWrite::TooLarge;
    }
    // The parser fills this local set, so an exception halfway through drops a partly filled
    // object and not the calibration in use.
    CalibTraces fresh;
    std::ostringstream info;
    try {
        parseCalibTraceJSON(fresh, bytes, deviceName());
        if (internal) {
            internalCalibInfo(info, fresh, impedanceCalibrationModeToString(fresh.mode));
        } else {
            userCalibInfoOf(info, fresh);
        }
        std::vector<std::uint8_t> text;
        // The limit is checked a second time on the text getVectorData would produce, since the
        // rewritten JSON need not be as long as the received one. The text itself is dropped
        // afterwards; only its size matters here.
        writeCalibTraceJSON(fresh, text);
        if (text.size() > calibTextLimit_) {
            reportCalibFailure(internal,
                               readError + tooLargeMessage(text.size(), calibTextLimit_));
            return CalibWrite::TooLarge;
        }
    } catch (const CalibJsonError& e) {
        // Malformed JSON gets its own wording; other failures, caught below, carry the general
        // read error prefix. Both leave through Refused, while only the two size checks give
        // TooLarge.
        reportCalibFailure(internal,
                           std::string(internal ? "Error parsing JSON calibration data: "
                                                : "Error parsing JSON compensation data: ") +
                               e.what());
        return CalibWrite::Refused;
    } catch (const QXException& e) {
        reportCalibFailure(internal, readError + std::string(e.what()));
        return CalibWrite::Refused;
    }
    // From here on the set is replaced. The INFO text was built while `fresh` was still whole;
    // after the move `fresh` must not be read again. An internal set needs the trace map rebuilt,
    // a user set needs its trace selected anew, and both make the cached corrections stale.
    if (internal) {
        internalCalib_ = std::move(fresh);
        internalCalibInfo_.setFromModule(info.str());
        internalCalibValid_.setFromModule(true);
        clearCalibCaches();
        rebuildCalibTraceMap();
    } else {
        userCalib_ = std::move(fresh);
        userCalibInfo_.setFromModule(info.str());
        userCalibValid_.setFromModule(true);
        clearCalibCaches();
        selectCalibTrace();
    }
    return CalibWrite::Taken;
}

// The log gets the whole line, INFO at most calibTextLimit_ bytes of it. The set is not touched,
// so VALID 0 here means that the last attempt failed, not that no set is in use.
void ServerModuleImpedance::reportCalibFailure(bool internal, const std::string& line) {
    QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << line;
    // The line may quote the client's text; INFO must stay readable by a client.
    const std::string shown = line.substr(0, calibTextLimit_);
    if (internal) {
        internalCalibInfo_.setFromModule(shown);
        internalCalibValid_.setFromModule(false);
    } else {
        userCalibInfo_.setFromModule(shown);
        userCalibValid_.setFromModule(false);
    }
}

// Describes the set in use, not the INFO node: after a failed load the node holds the reason,
// while this still gives the data of the older set.
void ServerModuleImpedance::userCalibInfo(std::ostream& stream) const {
    userCalibInfoOf(stream, userCalib_);
}

// DATA is written anew from the set in use at each read, and INFO is the node's text as it stands.
// After a refused write a client therefore reads the old set from DATA and the reason for the
// refusal from INFO. An unsupported id leaves `out` as it came.
void ServerModuleImpedance::getVectorData(std::vector<std::uint8_t>& out, int paramId) {
    switch (paramId) {
        case kModuleImpsCalibUserData:
            writeCalibTraceJSON(userCalib_, out);
            break;
        case kModuleImpsCalibInternalData:
            writeCalibTraceJSON(internalCalib_, out);
            break;
        case kModuleImpsCalibUserInfo:
            out.assign(userCalibInfo_.value.begin(), userCalibInfo_.value.end());
            break;
        case kModuleImpsCalibInternalInfo:
            out.assign(internalCalibInfo_.value.begin(), internalCalibInfo_.value.end());
            break;
        default:
            QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
                << "Unsupported node kind for vector data in impedance module.";
            break;
    }
}

// The blob counterpart of writeCalibJson: everything that can throw works on locals inside the try
// block, and the members change only after it.
void ServerModuleImpedance::loadInternalCalibration(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream info;
    CalibTraces fresh;
    std::vector<std::uint8_t> text;
    try {
        parseCalibTraceBlob(fresh, bytes);
        internalCalibInfo(info, fresh, std::to_string(static_cast<std::int32_t>(fresh.mode)));
        // This text serves twice: its length is checked against what a client can read, and once
        // the set is accepted it becomes the stored data text.
        writeCalibTraceJSON(fresh, text);
        if (text.size() > calibTextLimit_) {
            // Thrown only to reach the handler below, so that a set that is too large is reported
            // in the same way as one that cannot be parsed.
            QX_THROW(QXException(tooLargeMessage(text.size(), calibTextLimit_)));
        }
    } catch (const QXException& e) {
        // Appends to whatever the stream already holds. A blob that fails to parse gives this
        // sentence alone; a set that proves too large has its description (mode, time, device and
        // so on) ahead of it.
        info << "Loading of calibration data failed. " << e.what();
        reportCalibFailure(true, info.str());
        return;
    }
    internalCalib_ = std::move(fresh);
    internalCalibData_.data = std::move(text);
    rebuildCalibTraceMap();
    internalCalibValid_.setFromModule(true);
    clearCalibCaches();
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration) << "Loaded calibration data.";
    internalCalibInfo_.setFromModule(info.str());
}

// Follows the same steps as loadInternalCalibration, but selects the user trace instead of
// rebuilding the map of internal traces.
void ServerModuleImpedance::loadUserCalibration(const std::vector<std::uint8_t>& bytes) {
    std::ostringstream info;
    CalibTraces fresh;
    std::vector<std::uint8_t> text;
    try {
        parseCalibTraceBlob(fresh, bytes);
        userCalibInfoOf(info, fresh);
        writeCalibTraceJSON(fresh, text);
        if (text.size() > calibTextLimit_) {
            QX_THROW(QXException(tooLargeMessage(text.size(), calibTextLimit_)));
        }
    } catch (const QXException& e) {
        info << "Loading of calibration data failed. " << e.what();
        reportCalibFailure(false, info.str());
        return;
    }
    // Nothing before this point has changed a member, so a failed load keeps both the earlier set
    // and its data text.
    userCalib_ = std::move(fresh);
    userCalibData_.data = std::move(text);
    userCalibValid_.setFromModule(true);
    selectCalibTrace();
    clearCalibCaches();
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration) << "Loaded calibration data.";
    userCalibInfo_.setFromModule(info.str());
}

// Reads the internal file, then the user file. Each is handled on its own: one that does not load
// does not keep the other from being tried.
void ServerModuleImpedance::loadStoredCalibrations() {
    const auto type = static_cast<std::uint32_t>(deviceInfo_.deviceTypeCode);
    auto load = [&](const char* kindWord, StringParam& infoParam, auto loader) {
        std::vector<std::uint8_t> bytes;
        // Starts as the node's present text, so the comparison below tells whether
        // loadCalibrationFile left a message. If it did not, the node is not written. When the
        // bytes were read, the loader sets INFO itself.
        std::string info = infoParam.value;
        // A file larger than any set a client could read back is refused unread.
        if (loadCalibrationFile(bytes, type, kindWord, deviceName(), info,
                                largestCalibBlobBytes(calibTextLimit_))) {
            (this->*loader)(bytes);
        } else if (info != infoParam.value) {
            infoParam.setFromModule(info);
        }
    };
    load("Internal", internalCalibInfo_, &ServerModuleImpedance::loadInternalCalibration);
    load("User", userCalibInfo_, &ServerModuleImpedance::loadUserCalibration);
}

// Stores the sets in use, whatever their VALID nodes say: after a refused write the older set is
// what goes to the file. A request that reads false ends at once, so the reset at the end cannot
// start another store through this handler.
void ServerModuleImpedance::onInternalCalibStoreChanged() {
    if (!internalCalibStore_.value) {
        return;
    }
    const auto type = static_cast<std::uint32_t>(deviceInfo_.deviceTypeCode);
    if (type == 2) {
        // Devices of that family keep their calibration in their flash, which this server
        // does not write: the request stays pending, as it would until the flash reported.
        return;
    }
    // Each set reports into its own INFO node, and only when saving changed the text, so an
    // unchanged node is not written again.
    auto save = [&](const CalibTraces& set, const char* kindWord, StringParam& infoParam) {
        std::string info = infoParam.value;
        saveCalibrationFile(set, type, kindWord, deviceName(), info);
        if (info != infoParam.value) {
            infoParam.setFromModule(info);
        }
    };
    save(internalCalib_, "Internal", internalCalibInfo_);
    save(userCalib_, "User", userCalibInfo_);
    // Comes after both saves, so the request reads as pending until both files have been dealt
    // with.
    internalCalibStore_.setFromModule(false);
}

void ServerModuleImpedance::onUserCalibStoreChanged() {
    // The user set is stored together with the internal one (CALIB/INTERNAL/STORE).
    if (userCalibStore_.value) {
        userCalibStore_.setFromModule(false);
    }
}

}  // namespace trlab
