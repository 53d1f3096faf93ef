/*
 * Takes the device from its first feature list data to the finished node tree, with
 * state.featureListState carrying the sequence from one callback to the next. The first data is
 * only searched for record 12, which leads to the HWINFO register; onHwInfoRead keeps that
 * register's value and requests the whole list again. The second delivery replaces the device's
 * list, builds the groups in table order, gives the modules their node wrappers and runs the
 * refresh functions. A list that arrives in state kDone goes the same way but builds no groups.
 */
#include "device/bringup/feature_list_processing.h"

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <map>

#include "device/bringup/feature_init_map.h"
#include "device/bringup/feature_list.h"
#include "device/bringup/node_wrapper.h"
#include "device/device_core.h"
#include "device/device_log.h"
#include "device/device_module.h"
#include "device/log_text.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "device/state/ep_value_replies.h"
#include "foundations/qx_exception.h"
#include "tree/dispatcher_tree.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Code 2, version 2, length 4 and name 8 bytes; the length field of a record counts them too.
constexpr std::uint32_t kRecordHeadLength = 16;

// Closes the read batch opened for this delivery when the handling returns. A builder's
// exception ends the device thread; the batch is then left as it is rather than announcing
// the device while the exception unwinds.
class ReadBatch {
  public:
    explicit ReadBatch(impl::DeviceCore& device)
        : device_(device), exceptions_(std::uncaught_exceptions()) {}
    ~ReadBatch() {
        // A count above the one taken at construction means that an exception is leaving this
        // scope. Comparing with that count instead of 0 stays right if the object was itself made
        // during an unwinding. Error returns do end the batch here.
        if (open_ && std::uncaught_exceptions() == exceptions_) {
            DeviceStateEndReadBatch(device_);
        }
    }
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;

    void open() {
        // open_ says that a batch still has to be ended, opened_ that one was ever begun. The
        // parser calls this for each record, yet only the first call begins a batch, and a closed
        // one is not reopened.
        if (!open_ && !opened_) {
            DeviceStateBeginReadBatch(device_);
            open_ = opened_ = true;
        }
    }
    bool opened() const { return opened_; }
    void close() {
        if (open_) {
            // Cleared before the call, so the destructor does not end the batch a second time even
            // if the call throws.
            open_ = false;
            DeviceStateEndReadBatch(device_);
        }
    }

  private:
    impl::DeviceCore& device_;
    const int exceptions_;
    bool open_ = false;
    bool opened_ = false;
};

// Takes the register address from the first payload word plus 8 (0x1000 gives 0x1008), maps it as
// a single 4-byte instance with onHwInfoRead as callback, and requests it. featureListState moves
// on only once the map has accepted the item, so on an error it stays at kAwaitList.
QXResult_enum foundHwInfo(impl::DeviceCore& device, const FeatureRecord& system,
                          std::uint32_t address) {
    DeviceState& state = *device.deviceState;
    if (system.payloadLength < 4) {
        return QX_ERROR_LENGTH;
    }
    state.hwInfoAddress = readLE<std::uint32_t>(system.payload) + 8;
    state.hwInfoLength = 4;
    static const char kName[8] = {'H', 'W', 'I', 'N', 'F', 'O', ' ', ' '};
    FeatureItem* item = nullptr;
    // The delivery's address with its low 12 bits set goes where a group's ranges pass their
    // word1: 0x12340 gives 0x12FFF.
    const QXResult_enum result = FeatureMapInsert(&state.featureMap, state.hwInfoAddress, 1, 4,
                                                  address | 0xFFF, kName, &item);
    if (result != QX_SUCCESS) {
        return result;
    }
    state.hwInfoItem = item;
    state.hwInfoRow = FeatureMapItemIndex(&state.featureMap, item);
    item->callback = &onHwInfoRead;
    state.featureListState = FeatureListState::kAwaitBoardRegister;
    state.featureListRequestTime.reset();
    device.queueRequestData(state.hwInfoAddress, state.hwInfoLength);
    return QX_SUCCESS;
}

}  // namespace

// The name is made of raw bytes from the device, hence the escaping.
std::string describeFeatureRecord(const FeatureRecord& record) {
    return "Feature '" + escapeForLog(record.name) + "': (code=" + std::to_string(record.code) +
           ", version=" + std::to_string(record.version) +
           ", length=" + std::to_string(record.length) + ")";
}

// Splits the whole delivery into records before acting on it, so a malformed record returns an
// error before the device's list or a group has changed. A non-zero result from a later step ends
// the handling at that point, with the steps before it already done.
QXResult_enum onFeatureListData(impl::DeviceCore& device, const FeatureInitMap& table,
                                FeatureItem* /*item*/, std::uint32_t address,
                                std::uint32_t /*instance*/, const std::uint8_t* data,
                                std::uint32_t length) {
    DeviceState& state = *device.deviceState;
    const FeatureListState listState = state.featureListState;
    // In the other states no list is expected; the data is ignored and reported as success.
    if (listState != FeatureListState::kAwaitList &&
        listState != FeatureListState::kAwaitListAgain && listState != FeatureListState::kDone) {
        return QX_SUCCESS;
    }
    const bool final = listState != FeatureListState::kAwaitList;
    // Only a whole list, from its header on, may replace the device's list: a part of it (a
    // client's raw read inside the aperture) would leave the modules with an empty list or
    // end the device thread on a header too short to parse.
    if (final && (address != state.featureListAddress || length < state.featureListHeaderLength)) {
        return QX_ERROR_LENGTH;
    }
    const std::uint8_t* end = data + length;
    const std::uint8_t* p = data;
    // Only data that starts at the list's address begins with the header. Other data gets this far
    // in state kAwaitList alone and is read as records from its first byte.
    if (address == state.featureListAddress) {
        p += std::min<std::uint32_t>(state.featureListHeaderLength, length);
        // Records end where the list ends; bytes the device sent beyond it are not records.
        const std::uint64_t listEnd =
            std::uint64_t{state.featureListLength} + state.featureListHeaderLength;
        // With a list length of 100, a header of 12 and 128 delivered bytes, parsing stops at byte
        // 112. The sum is 64 bits wide so that a huge announced length cannot wrap.
        if (listEnd < length) {
            end = data + listEnd;
        }
    }

    ReadBatch batch(device);
    std::map<std::uint16_t, FeatureRecord> records;
    while (p < end) {
        // Zero bytes between records are skipped one by one; a record starts at the next non-zero
        // byte, the low byte of its code.
        if (*p == 0) {
            ++p;
            continue;
        }
        const auto remaining = static_cast<std::uint32_t>(end - p);
        if (remaining < kRecordHeadLength) {
            return QX_ERROR_LENGTH;
        }
        FeatureRecord record;
        record.code = readLE<std::uint16_t>(p);
        record.version = readLE<std::uint16_t>(p + 2);
        record.length = readLE<std::uint32_t>(p + 4);
        record.name.assign(reinterpret_cast<const char*>(p + 8), 8);
        // Checked before p moves, so p never passes `end`.
        if (remaining < record.length) {
            deviceLog(logging::error, describeFeatureRecord(record) +
                                          " - length exceeds remaining data in the buffer: " +
                                          std::to_string(remaining));
            return QX_ERROR_LENGTH;
        }
        // A record that cannot hold its own head would never move the parser on.
        if (record.length < kRecordHeadLength) {
            deviceLog(logging::error, describeFeatureRecord(record) +
                                          " - length is below the record head of " +
                                          std::to_string(kRecordHeadLength) + " bytes");
            return QX_ERROR_LENGTH;
        }
        // Points into the delivered bytes, so the records are usable only during this call.
        record.payload = p + kRecordHeadLength;
        record.payloadLength = record.length - kRecordHeadLength;
        if (final) {
            batch.open();
        }
        // When a code occurs twice, the later record replaces the earlier one and is the one that
        // gets built.
        records[record.code] = record;
        p += record.length;
    }

    if (!final) {
        const auto system = records.find(12);
        // Without record 12 the state remains kAwaitList, so a later delivery can still bring it.
        if (system == records.end()) {
            return QX_SUCCESS;
        }
        return foundHwInfo(device, system->second, address);
    }

    // Starts at `data`, not at the first record, because the list parser wants the header; `end`
    // is already cut to the announced length. The new list is in place before the builders and
    // modules run.
    DeviceSetFeatureList(device, data, end);

    // Each built record takes one slot, so one per record is enough as long as processingOrder
    // names no code twice.
    const std::uint32_t slots =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(records.size()));
    std::shared_ptr<int[]> createdKinds(new int[slots]());
    std::uint32_t createdCount = 0;
    // In state kDone the groups already exist. createdCount then stays 0, which tells the refresh
    // functions that nothing was built this time.
    if (listState != FeatureListState::kDone) {
        // The table, not the device's list, sets the building order; codes the device did not send
        // are passed over.
        for (std::uint16_t code : table.processingOrder) {
            const auto it = records.find(code);
            if (it == records.end()) {
                continue;
            }
            QXResult_enum result = QX_SUCCESS;
            try {
                result = KT5ProcessFeature(device, table, it->second, it->second.payload,
                                           it->second.payloadLength, createdKinds, createdCount);
            } catch (const QXIOException&) {
                // Passed on unchanged. The first matching handler wins, so these two have to stand
                // before the one for QXException, which wraps what it catches.
                throw;
            } catch (const QXDeviceException&) {
                throw;
            } catch (const QXException& failure) {
                // A list whose nodes cannot be built (overlapping or impossible ranges) is
                // this device's failure: it ends the device, not the server.
                QX_THROW(QXDeviceException(describeFeatureRecord(it->second) + ": " +
                                           failure.what())
                         << boost::errinfo_nested_exception(boost::current_exception()));
            }
            if (result != QX_SUCCESS) {
                return result;
            }
        }
    }

    // Made after the groups so that it can include their endpoints, and once for all modules.
    const EndpointPathIndex endpoints = endpointPathIndex(&device);
    for (const auto& module : device.modules) {
        module->setNodeWrapperMap(buildNodeWrapperMap(&device, module->getNodePaths(), endpoints));
    }

    {
        DispatcherTreeLocker locker(state.tree);
        const std::shared_ptr<TreeNode>& deviceNode = locker.getNode();
        for (std::uint16_t code : table.processingOrder) {
            const auto entry = table.find(code);
            if (!entry || entry->getRefreshFunction() == nullptr) {
                continue;
            }
            // Reached for every code in the order that has a refresh function, even if the device
            // sent no such record; getNodeGroup then makes the missing group and its root.
            DeviceStateNodeGroup* group = entry->getNodeGroup(device, deviceNode);
            const QXResult_enum result =
                entry->getRefreshFunction()(device, group->root, createdKinds, createdCount);
            if (result != QX_SUCCESS) {
                return result;
            }
        }
        deviceNode->sortChildren();
        // Runs after the builders and refresh functions, when the rows they add are in the map.
        FeatureMapSort(&state.featureMap);
    }

    // A delivery without a single record opened no batch and leaves the state as it was. Otherwise
    // the state is kDone before the batch ends, so whatever runs at its end finds the finished
    // state.
    if (batch.opened()) {
        ++state.featureMap.generation;  // every remembered register lookup is stale
        state.featureListState = FeatureListState::kDone;
        deviceLog(logging::info, "FEATURELIST_DONE!");
        batch.close();
    }
    return QX_SUCCESS;
}

QXResult_enum onHwInfoRead(impl::DeviceCore& device, FeatureItem* /*item*/,
                           std::uint32_t /*address*/, std::uint32_t /*instance*/,
                           const std::uint8_t* data, std::uint32_t length) {
    DeviceState& state = *device.deviceState;
    std::uint32_t value = 0;
    if (!deliveredWord(data, length, value)) {
        // Not the whole register: the poll asks for it again.
        return QX_ERROR_LENGTH;
    }
    state.hwInfo = value;
    // The revision is the low three bits: 0x2D gives 5.
    state.hwRevision = value & 7;
    // The register is needed only once. Its pointer and row are reset together with the removal,
    // so neither outlives the map entry.
    if (state.hwInfoRow >= 0) {
        FeatureMapRemove(&state.featureMap, state.hwInfoRow);
        state.hwInfoItem = nullptr;
        state.hwInfoRow = -1;
    }
    // Set before the request is queued, so that its answer is handled as the final list. The
    // request starts at the list's address and includes the header, as onFeatureListData demands
    // of a final delivery: 100 list bytes and a header of 12 make 112.
    state.featureListState = FeatureListState::kAwaitListAgain;
    state.featureListRequestTime.reset();
    device.queueRequestData(state.featureListAddress,
                            state.featureListLength + state.featureListHeaderLength);
    return QX_SUCCESS;
}

QXResult_enum KT5ProcessFeature(impl::DeviceCore& device, const FeatureInitMap& table,
                                const FeatureRecord& record, const std::uint8_t* payload,
                                std::uint32_t payloadLength,
                                const std::shared_ptr<int[]>& createdKinds,
                                std::uint32_t& createdCount) {
    // A code the table does not know is no error; it is passed over without using a slot.
    const auto entry = table.find(record.code);
    if (!entry) {
        return QX_SUCCESS;
    }
    // Noted before the build, so createdCount also covers a record whose build fails; the caller
    // stops at that error. Entries without a group note kind 0.
    createdKinds[createdCount++] = entry->getGroupKind();
    char name[8];
    // The builders get exactly 8 bytes without a closing zero; a shorter name is filled up with
    // blanks, so "AB" is followed by six of them.
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, record.name.data(), std::min<std::size_t>(record.name.size(), sizeof name));
    const QXResult_enum result =
        initFeatureGroup(device, entry, record.version, name, payload, payloadLength);
    if (result != QX_SUCCESS) {
        deviceLog(logging::error,
                  "Error in KT5ProcessFeature: " + std::to_string(static_cast<int>(result)));
        return result;
    }
    return QX_SUCCESS;
}

}  // namespace trlab
