// Log sink of the USB layer.
//
// Every line the transport logs goes through usbLog, which hands it to the program's logger
// with its severity. Tests may watch the lines through a log observer; the program sets none.
//
// Ownership: the observer is copied and kept until replaced.
// Thread-safety: both functions may be called from any thread; the observer is called under
// a lock, one line at a time, and must not log through this layer itself.
#pragma once

#include <functional>
#include <string>

namespace trlab {

// Severities of the program's logger, in its own order.
enum class UsbLogSeverity : int {
    kTrace = 0,
    kInfo = 1,
    kDebug = 2,
    kWarning = 3,
    kError = 4,
    kFatal = 5,
    kStatus = 6,
};

void usbLog(UsbLogSeverity severity, const std::string& text);

using UsbLogObserver = std::function<void(UsbLogSeverity, const std::string&)>;
// Installs (or, with an empty function, removes) the observer; returns the previous one.
UsbLogObserver setUsbLogObserver(UsbLogObserver observer);

}  // namespace trlab
