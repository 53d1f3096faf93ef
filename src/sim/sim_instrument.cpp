/*
 * Ties the controller, the OUT parser, the IN packetizer and the register areas into one
 * instrument behind a single lock. OUT bytes go to the controller while it expects an image and
 * otherwise to the parser, whose callbacks trace each request and pass it to the area covering its
 * address, or to the plain store. Blocks sent in answer or by the areas collect in the packetizer
 * until the transport takes them. The mutex is not recursive: public members lock it, while the
 * parser callbacks, the area context and the private helpers run with it already held and must not
 * lock again.
 */
#include "sim/sim_instrument.h"

#include "foundations/logging.h"

namespace trlab {

// The controller is built from the member, as the parameter has been moved from by then; this
// needs `options_` declared before `controller_`.
SimInstrument::SimInstrument(SimInstrumentOptions options)
    : options_(std::move(options)), controller_(options_), now_(std::chrono::steady_clock::now()) {}

SimInstrument::~SimInstrument() = default;

std::array<uint8_t, 8> SimInstrument::ioctl(uint32_t code, std::span<const uint8_t> request) {
    std::lock_guard lock(mutex_);
    SimIoctlEffects effects;
    // Read before the request is handled, since the request itself may stop the image; IN data
    // still queued from a stopped image is then dropped below.
    const bool wasRunning = controller_.imageRunning();
    const std::array<uint8_t, 8> answer = controller_.handle(code, request, effects);
    if (effects.clearInPipe) {
        in_.clear();
    }
    if (effects.clearOutPipe || effects.uploadStarted) {
        parser_.reset();
    }
    if (wasRunning && !controller_.imageRunning()) {
        in_.clear();
    }
    return answer;
}

void SimInstrument::outData(std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    outDataLocked(bytes);
}

void SimInstrument::outData(std::span<const uint8_t> bytes,
                            std::chrono::steady_clock::time_point arrival) {
    std::lock_guard lock(mutex_);
    arrival_ = arrival;
    outDataLocked(bytes);
    // Cleared here too, since the data may have held no register write that used it up; a later
    // call without a time must not find it.
    arrival_.reset();
}

// One chunk may hold the end of an image and register traffic behind it. The controller takes its
// part first, and the loop then looks at the rest afresh.
void SimInstrument::outDataLocked(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        if (controller_.imageBytesExpected() > 0) {
            SimUploadEvent event = SimUploadEvent::kNone;
            const size_t took = controller_.acceptImage(bytes, event);
            bytes = bytes.subspan(took);
            // Must come before the rest of the chunk is parsed, or the clearing would wipe out
            // register writes that follow the image directly.
            if (event == SimUploadEvent::kImageStarted) {
                imageStarted();
            }
            continue;
        }
        parser_.feed(bytes, *this);
        break;
    }
}

void SimInstrument::tick(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The clock advances even without a running image, so areas don't start from an old time
    // later.
    now_ = now;
    if (!controller_.imageRunning()) {
        return;
    }
    for (auto& area : areas_) {
        area->tick(*this);
    }
}

std::vector<std::vector<uint8_t>> SimInstrument::takeInTransfers() {
    std::lock_guard lock(mutex_);
    auto transfers = in_.takeTransfers();
    inTransfersTaken_ += transfers.size();
    return transfers;
}

// Areas get to send first because the transfer taken before may have made room within the IN
// window. Samples they queue now can leave with this very call.
bool SimInstrument::takeInTransfer(std::vector<uint8_t>& transfer) {
    std::lock_guard lock(mutex_);
    if (controller_.imageRunning()) {
        for (auto& area : areas_) {
            area->sendQueued(*this);
        }
    }
    if (!in_.takeTransfer(transfer)) {
        return false;
    }
    ++inTransfersTaken_;
    return true;
}

void SimInstrument::setInWindow(size_t bytes) {
    std::lock_guard lock(mutex_);
    inWindow_ = bytes;
}

void SimInstrument::inTransfersHandled(size_t count) {
    std::lock_guard lock(mutex_);
    inTransfersHandled_ += count;
}

// Both parts are needed: the packetizer may be empty while the transport still holds a transfer,
// as with 5 taken and 4 handled. The two totals are never reset, so the transport must also report
// transfers it drops.
bool SimInstrument::inDelivered() const {
    std::lock_guard lock(mutex_);
    return in_.empty() && inTransfersHandled_ == inTransfersTaken_;
}

void SimInstrument::connectionOpened() {
    std::lock_guard lock(mutex_);
    parser_.reset();
    in_.clear();
    for (auto& area : areas_) {
        area->hostConnected(*this);
    }
}

void SimInstrument::addArea(std::unique_ptr<SimArea> area) {
    std::lock_guard lock(mutex_);
    area->attached(*this);
    areas_.push_back(std::move(area));
}

// `fn` must work through the context it is given; calling a public member that locks would
// deadlock.
bool SimInstrument::withArea(const std::string& name,
                             const std::function<void(SimArea&, SimAreaContext&)>& fn) {
    std::lock_guard lock(mutex_);
    for (auto& area : areas_) {
        if (area->name() == name) {
            fn(*area, *this);
            return true;
        }
    }
    return false;
}

void SimInstrument::emitBlock(uint32_t address, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    sendBlockLocked(address, data);
}

// Skips only the mute; without a running image the block is still dropped.
void SimInstrument::emitBlockThroughMute(uint32_t address, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (controller_.imageRunning()) {
        in_.block(address, data);
    }
}

// The store is written even when nothing can be sent. For an address an area covers, the block is
// only sent and the area's own state stays as it is.
void SimInstrument::pushBlock(uint32_t address, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (areaFor(address) == nullptr) {
        store_.write(address, data);
    }
    sendBlockLocked(address, data);
}

void SimInstrument::sendBlockLocked(uint32_t address, std::span<const uint8_t> data) {
    if (muted_ || !controller_.imageRunning()) {
        return;
    }
    in_.block(address, data);
}

// The first match in the order of adding wins. Callers pass a block's start address, so the whole
// block goes to the area that covers its beginning.
SimArea* SimInstrument::areaFor(uint32_t address) {
    for (auto& area : areas_) {
        if (area->covers(address)) {
            return area.get();
        }
    }
    return nullptr;
}

void SimInstrument::onRegisterWrite(uint32_t address, std::span<const uint8_t> payload) {
    addTrace({SimTraceEntry::Kind::kWrite, address, static_cast<uint32_t>(payload.size()),
              std::vector<uint8_t>(payload.begin(), payload.end())});
    // Summed in 64 bits because a 32-bit sum could wrap past the check: 0xFFFFFFFC plus 8 would
    // give 4. A write may end exactly at the limit.
    if (!controller_.imageRunning() ||
        uint64_t{address} + payload.size() > uint64_t{kAddressLimit}) {
        return;
    }
    // With the last tick at 100 ms, a write arriving at 106 ms first runs the areas to 106; one
    // arriving at 125 ms is beyond the 20 ms and takes effect at 100.
    if (arrival_) {
        // Taken when it came: the areas run up to then with the settings before it. An
        // instrument held up (a busy computer) catches up at its ticks instead, which the
        // transport paces with its sending: a catch-up here would hold the sending up.
        if (*arrival_ > now_ && *arrival_ - now_ <= kMostArrivalCatchUp) {
            now_ = *arrival_;
            // As a tick: areas run only while the image does.
            if (controller_.imageRunning()) {
                for (auto& a : areas_) {
                    a->tick(*this);
                }
            }
        }
        arrival_.reset();
    }
    if (SimArea* area = areaFor(address)) {
        area->write(*this, address, payload);
    } else {
        store_.write(address, payload);
    }
}

void SimInstrument::onReadRequest(uint32_t address, uint32_t length) {
    addTrace({SimTraceEntry::Kind::kReadRequest, address, length, {}});
    if (!controller_.imageRunning()) {
        return;
    }
    // Checked before the buffer is allocated, so the host's length can't demand more than
    // `kMaxReadLength`.
    if (length > kMaxReadLength || uint64_t{address} + length > uint64_t{kAddressLimit}) {
        QX_LOG(logging::debug) << "Simulated instrument " << options_.name
                               << ": no answer to a read of " << length << " bytes at 0x"
                               << std::hex << address << ", outside its register space.";
        return;
    }
    std::vector<uint8_t> block(length, 0);
    if (SimArea* area = areaFor(address)) {
        area->read(*this, address, block);
    } else {
        store_.read(address, block);
    }
    sendBlockLocked(address, block);
}

void SimInstrument::onSyncLost(uint64_t offset) {
    QX_LOG(logging::warning) << "Simulated instrument " << options_.name
                             << ": OUT stream lost its sync at byte " << offset
                             << ", searching for the next sync word.";
}

// The store and the IN queue are emptied before the areas are told, so that what they write or
// send on starting is kept. The mute and the trace carry over.
void SimInstrument::imageStarted() {
    ++imageStarts_;
    store_.clear();
    in_.clear();
    for (auto& area : areas_) {
        area->imageStarted(*this);
    }
}

void SimInstrument::addTrace(SimTraceEntry entry) {
    traceBytes_ += entry.data.size();
    trace_.push_back(std::move(entry));
    // The newest entry stays even if it alone exceeds the byte limit. Its size is subtracted
    // before an entry is popped, which keeps `traceBytes_` equal to the sum of the data held.
    while (trace_.size() > kTraceLimit || (traceBytes_ > kTraceByteLimit && trace_.size() > 1)) {
        traceBytes_ -= trace_.front().data.size();
        trace_.pop_front();
    }
}

bool SimInstrument::imageRunning() const {
    std::lock_guard lock(mutex_);
    return controller_.imageRunning();
}

void SimInstrument::setImageRunning(bool running) {
    std::lock_guard lock(mutex_);
    const bool was = controller_.imageRunning();
    controller_.setImageRunning(running);
    // Only a change from stopped to running counts as a start; setting a running image to running
    // again keeps its registers and queued data.
    if (running && !was) {
        imageStarted();
    } else if (!running) {
        in_.clear();
    }
}

uint8_t SimInstrument::picFlags() const {
    std::lock_guard lock(mutex_);
    return controller_.picFlags();
}

// Affects blocks sent from now on; those already queued still reach the host.
void SimInstrument::setInMuted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
}

void SimInstrument::injectInFault(SimInFault fault) {
    std::lock_guard lock(mutex_);
    in_.arm(fault);
}

void SimInstrument::setIoctlFailure(uint32_t code, bool fail) {
    std::lock_guard lock(mutex_);
    controller_.setIoctlFailure(code, fail);
}

void SimInstrument::failUploads(unsigned count) {
    std::lock_guard lock(mutex_);
    controller_.failUploads(count);
}

void SimInstrument::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    answerDelay_ = delay;
}

std::chrono::milliseconds SimInstrument::answerDelay() const {
    std::lock_guard lock(mutex_);
    return answerDelay_;
}

std::vector<SimTraceEntry> SimInstrument::trace() const {
    std::lock_guard lock(mutex_);
    return {trace_.begin(), trace_.end()};
}

void SimInstrument::clearTrace() {
    std::lock_guard lock(mutex_);
    trace_.clear();
    traceBytes_ = 0;
}

uint64_t SimInstrument::syncLosses() const {
    std::lock_guard lock(mutex_);
    return parser_.syncLosses();
}

uint64_t SimInstrument::imageStarts() const {
    std::lock_guard lock(mutex_);
    return imageStarts_;
}

}  // namespace trlab
