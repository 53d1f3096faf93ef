/*
 * Sends each line to the program's logger, then to a replaceable observer. One mutex is held
 * during the observer's call and its exchange, so an observer must not call usbLog or
 * setUsbLogObserver itself.
 */
#include "usb/usb_log.h"

#include <mutex>
#include <utility>

#include "foundations/logging.h"

namespace trlab {

namespace {

std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}

UsbLogObserver& observer() {
    static UsbLogObserver instance;
    return instance;
}

}  // namespace

void usbLog(UsbLogSeverity severity, const std::string& text) {
    logging::logText(static_cast<logging::severity_level>(severity), text);
    std::lock_guard lock(observerMutex());
    if (observer()) {
        observer()(severity, text);
    }
}

UsbLogObserver setUsbLogObserver(UsbLogObserver next) {
    std::lock_guard lock(observerMutex());
    return std::exchange(observer(), std::move(next));
}

}  // namespace trlab
