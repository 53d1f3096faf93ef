/*
 * Checks the stream buffers for room and passes them the time, both through weak references in the
 * device state; only the room check removes expired ones.
 */
#include "device/loop/stream_room.h"

#include <memory>

namespace trlab {

bool DeviceStateStreamsHaveRoom(DeviceState& state) {
    std::vector<std::weak_ptr<BufferFifoBase>>& streams = state.streamBuffers;
    for (std::size_t i = 0; i < streams.size();) {
        const std::shared_ptr<BufferFifoBase> stream = streams[i].lock();
        if (!stream) {
            // The last entry fills the gap, so i stays put to check it next; the order of entries
            // is not kept.
            streams[i] = std::move(streams.back());
            streams.pop_back();
            continue;
        }
        if (!stream->hasRoomFor(kStreamPassRoomBytes, kStreamPassRoomMessages)) {
            return false;
        }
        ++i;
    }
    return true;
}

void DeviceStateStreamsFollowRates(DeviceState& state, std::uint64_t nowUs) {
    for (const std::weak_ptr<BufferFifoBase>& weak : state.streamBuffers) {
        if (const std::shared_ptr<BufferFifoBase> stream = weak.lock()) {
            stream->followRate(nowUs);
        }
    }
}

}  // namespace trlab
