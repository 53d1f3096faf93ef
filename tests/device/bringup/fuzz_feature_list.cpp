// Fuzz entry for the device's feature list, which is device input: the image is parsed into
// a FeatureList, and the same image goes through the whole download of a device object
// (header, whole list, board register, whole list again), which builds the node groups the
// records announce. Whatever the device sends, nothing may crash, read outside the delivery
// or leave a list whose name index disagrees with its entries; a list the groups cannot be
// built from may only end the device (QXDeviceException, or an I/O error, which the device's
// thread turns into one), never throw anything that would end the server.
//
// Input: the list image as the device delivers it, header included; when it names a SYSTEM
// record the board register is answered with the input's last four bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "device/bringup/feature_list.h"
#include "device/bringup/feature_list_processing.h"
#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"

namespace trlab {
namespace {

// A device object without a transport: OUT-stream traffic is dropped, deliveries of the
// whole list go to the real processing.
class FuzzDevice : public impl::DeviceCore {
  public:
    explicit FuzzDevice(std::uint32_t serialNumber) : DeviceCore(makeOutputFifo(), makeInputFifo()) {
        serial = serialNumber;
    }
    ~FuzzDevice() override {
        if (deviceState) {
            DeviceStateDestroy(*this);
        }
    }
    void queueWriteBegin(std::uint32_t, std::uint32_t) override {}
    void queueWriteData(const std::uint8_t*, std::uint32_t) override {}
    void queueRequestData(std::uint32_t, std::uint32_t) override {}
    void flush() override {}
    DeviceTime now() const override { return DeviceTime(std::chrono::seconds(1700000000)); }
    QXResult_enum onFeatureListData(FeatureItem* item, std::uint32_t address,
                                    std::uint32_t instance, const std::uint8_t* data,
                                    std::uint32_t length) override {
        return trlab::onFeatureListData(*this, kt5FeatureInitMap(), item, address, instance, data,
                                        length);
    }
};

void checkParsedList(const std::uint8_t* data, std::size_t size) {
    const std::size_t words = size / 4;
    std::vector<std::uint32_t> image(words);
    if (words != 0) {
        std::memcpy(image.data(), data, words * 4);
    }
    FeatureList list;
    try {
        list.parseRange(image.data(), image.data() + words);
    } catch (const QXIOInternalException&) {
        if (words >= 3) {
            std::abort();  // only a header too short to parse may be refused
        }
        return;
    }
    // Every name finds the last entry of that name.
    const auto& entries = list.entries();
    std::map<std::string, const FeatureListEntry*> last;
    for (const FeatureListEntry& entry : entries) {
        last[entry.name] = &entry;
    }
    for (const auto& [name, entry] : last) {
        if (&list.getFeature(name) != entry) {
            std::abort();
        }
    }
}

void download(const std::uint8_t* data, std::size_t size) {
    static std::uint32_t serial = 9000;
    FuzzDevice device(++serial);
    if (DeviceStateCreate(device) != QX_SUCCESS || DeviceStatePoll(device) != QX_SUCCESS) {
        std::abort();
    }
    const auto deliver = [&](std::uint32_t address, const std::uint8_t* bytes, std::size_t n) {
        DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(n), bytes);
    };
    const std::size_t header = size < 12 ? size : 12;
    try {
        deliver(kFeatureListAddress, data, header);
        deliver(kFeatureListAddress, data, size);
        DeviceState& state = *device.deviceState;
        if (state.featureListState == FeatureListState::kAwaitBoardRegister && size >= 4) {
            deliver(state.hwInfoAddress, data + size - 4, 4);
        }
        if (state.featureListState == FeatureListState::kAwaitListAgain) {
            deliver(kFeatureListAddress, data, size);
        }
    } catch (const QXDeviceException&) {
    } catch (const QXIOException&) {
    }
}

}  // namespace
}  // namespace trlab

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        trlab::logging::setLogLevel(6);  // the device's complaints are expected here
        return true;
    }();
    (void)quiet;
    if (size > 1 << 20) {
        return 0;
    }
    trlab::checkParsedList(data, size);
    trlab::download(data, size);
    return 0;
}
