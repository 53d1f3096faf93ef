// Log sink of the USB layer.
//
// Every line the transport logs goes through usbLog, which hands it to the program's logger
// with its severity; tests watch the lines through logging::setLogObserver.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <string>

#include "foundations/logging.h"

namespace trlab {

inline void usbLog(logging::severity_level severity, const std::string& text) {
    logging::logText(severity, text);
}

}  // namespace trlab
