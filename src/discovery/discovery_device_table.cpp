/*
 * Keeps the known devices and the server entry that discovery answers carry, both guarded by one
 * mutex. Changes are made in devices_ and then copied whole into the first server entry, so
 * writeAnswer needs servers_ alone. Callers receive copies taken under the lock and may use them
 * after it is released.
 */
#include "discovery/discovery_device_table.h"

#include <algorithm>

#include "discovery/discovery_messages.h"

namespace trlab {

namespace {

std::string trimLineFeeds(const std::string& text) {
    const std::size_t first = text.find_first_not_of('\n');
    // Empty text, or text of line feeds alone, has to leave here: substr would throw on a start of
    // npos. Otherwise just the ends are trimmed, so "\nA\nB\n" gives first = 1, last = 3 and the
    // three characters "A\nB".
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of('\n');
    return text.substr(first, last - first + 1);
}

std::string upperCaseAscii(std::string text) {
    for (char& c : text) {
        // Changes a to z alone, whatever the locale; other bytes pass through as they are.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

DiscoveryDeviceTable::DiscoveryDeviceTable(DiscoveryServer server) {
    // Devices passed in are dropped, because devices_ starts empty and the next publish would
    // overwrite them. The entry pushed below is what makes servers_.front() valid in the other
    // methods.
    server.devices.clear();
    servers_.push_back(std::move(server));
}

void DiscoveryDeviceTable::addDevice(const std::string& serial, const std::string& type,
                                     const std::string& interfaceName, bool available,
                                     const std::string& owner, const std::string& status,
                                     const std::string& options) {
    std::lock_guard lock(mutex_);
    auto record = std::find_if(devices_.begin(), devices_.end(),
                               [&](const DiscoveryDevice& d) { return d.serial == serial; });
    // A known serial keeps its record: its type stays as first given and its interfaces
    // accumulate, while the remaining fields are replaced.
    if (record == devices_.end()) {
        DiscoveryDevice device;
        device.serial = serial;
        device.type = type;
        devices_.push_back(std::move(device));
        record = std::prev(devices_.end());
    }
    record->available = available;
    record->owner = owner;
    record->status = status;
    record->options = trimLineFeeds(options);
    if (std::find(record->interfaces.begin(), record->interfaces.end(), interfaceName) ==
        record->interfaces.end()) {
        record->interfaces.push_back(interfaceName);
    }
    // Adding a device again also clears this, so setDeviceConnected has to come after addDevice to
    // have a lasting effect.
    record->connected.clear();
    publishDevicesLocked();
}

void DiscoveryDeviceTable::setDeviceConnected(const std::string& serial,
                                              const std::string& connected) {
    std::lock_guard lock(mutex_);
    const auto record = std::find_if(devices_.begin(), devices_.end(),
                                     [&](const DiscoveryDevice& d) { return d.serial == serial; });
    if (record != devices_.end()) {
        record->connected = connected;
    }
    publishDevicesLocked();
}

void DiscoveryDeviceTable::removeDevice(const std::string& serial) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const DiscoveryDevice& d) { return d.serial == serial; });
    publishDevicesLocked();
}

void DiscoveryDeviceTable::setAddresses(const std::vector<std::string>& addresses) {
    std::lock_guard lock(mutex_);
    servers_.front().addresses = addresses;
    publishDevicesLocked();
}

void DiscoveryDeviceTable::setTcpPort(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // No publish is needed, since the port lives in the server entry itself.
    servers_.front().port = port;
}

std::optional<std::string> DiscoveryDeviceTable::findRequestedDevice(
    const std::vector<std::string>& requested) const {
    std::lock_guard lock(mutex_);
    for (const DiscoveryDevice& device : devices_) {
        // Only the table's serial is converted, so `requested` must already be in upper case. The
        // first match in table order wins, and it is returned in upper case, not as stored.
        std::string serial = upperCaseAscii(device.serial);
        if (std::find(requested.begin(), requested.end(), serial) != requested.end()) {
            return serial;
        }
    }
    return std::nullopt;
}

std::string DiscoveryDeviceTable::writeAnswer(const std::string& id) const {
    DiscoveryAnswer answer;
    answer.id = id;
    {
        // The lock covers just the copy; the text is written after its release, so a long answer
        // does not hold up updates.
        std::lock_guard lock(mutex_);
        answer.servers = servers_;
    }
    return writeDiscoveryAnswer(answer);
}

std::vector<DiscoveryDevice> DiscoveryDeviceTable::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

std::vector<DiscoveryServer> DiscoveryDeviceTable::servers() const {
    std::lock_guard lock(mutex_);
    return servers_;
}

void DiscoveryDeviceTable::publishDevicesLocked() {
    // Takes no lock itself: the caller must already hold mutex_.
    servers_.front().devices = devices_;
}

}  // namespace trlab
