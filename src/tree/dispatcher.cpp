#include "tree/dispatcher.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_fifo.h"
#include "platform/doorbell.h"
#include "tree/binary_messages.h"
#include "tree/commands_handled.h"
#include "tree/dispatch_state.h"
#include "tree/subscriptions.h"
#include "tree/text_format.h"

namespace trlab {

namespace impl {

namespace {

using Reader = QXFifo::DataAccessor<QXFifo::ReaderPolicy>;

constexpr std::uint32_t kPassesBeforeForcedSleep = 50;

bool knownInterfaceType(std::int32_t type) {
    return type >= QX_INTERFACE_ASCII && type <= QX_INTERFACE_BINARY_THROTTLED;
}

}  // namespace

DispatcherImpl::DispatcherImpl(std::string name, exception::ExceptionCarrier& carrier,
                               DispatcherTiming timing)
    : QXBaseImpl(std::move(name), carrier), timing_(std::move(timing)) {
    DispatcherInit();
    setDoorbell(dispatchState().dispatcherDoorbell);
    streamBuffer_.capacity = kDispatcherStreamBlockLimit;
    referencedBuffer_.capacity = kDispatcherBinaryBufferSize;
    for (int type = QX_INTERFACE_ASCII; type < kTypes; ++type) {
        // A value's text is cut at 2 MiB; a stream block's text goes out in pieces that fit
        // (a byte-array block whole); binary messages get room for the largest block and path.
        normalBuffers_[type].capacity =
            type == QX_INTERFACE_ASCII ? dispatcherBufferSize : kDispatcherBinaryBufferSize;
        burstBuffers_[type].capacity = kDispatcherBinaryBufferSize;
    }
    for (OutputBuffer* buffer : allBuffers()) {
        buffer->pages = ZeroedPages(buffer->capacity);
    }
    singleFormatters_[QX_INTERFACE_ASCII] = &formatSampleText;
    singleFormatters_[QX_INTERFACE_BINARY] = &buildBinaryValueMessage;
    singleFormatters_[QX_INTERFACE_BINARY_THROTTLED] = &buildBinaryValueMessage;
    blockFormatters_[QX_INTERFACE_ASCII] = &formatSampleBlockText;
    blockFormatters_[QX_INTERFACE_BINARY] = &buildBinaryDataMessage;
    blockFormatters_[QX_INTERFACE_BINARY_THROTTLED] = &buildBinaryDataMessage;
}

DispatcherImpl::~DispatcherImpl() {
    try {
        stopTakingChanges();
        releaseBuffers();
    } catch (...) {
        QX_LOG(logging::error) << "Severe error: ~Dispatcher did throw.";
    }
}

void DispatcherImpl::releaseBuffers() {
    DispatcherDestroy();
    for (OutputBuffer* buffer : allBuffers()) {
        buffer->pages = ZeroedPages(0);
    }
}

std::vector<DispatcherImpl::OutputBuffer*> DispatcherImpl::allBuffers() {
    std::vector<OutputBuffer*> all{&streamBuffer_, &referencedBuffer_};
    for (int type = QX_INTERFACE_ASCII; type < kTypes; ++type) {
        all.push_back(&normalBuffers_[type]);
        all.push_back(&burstBuffers_[type]);
    }
    return all;
}

void DispatcherImpl::pre() {
    setThreadPriority(PRIORITY_TIME_CRITICAL);
    DispatcherTakeSubscriptionChanges();
    takingChanges_ = true;
}

void DispatcherImpl::post() {
    stopTakingChanges();
}

void DispatcherImpl::stopTakingChanges() {
    if (takingChanges_) {
        takingChanges_ = false;
        DispatcherStopTakingSubscriptionChanges();
    }
}

void DispatcherImpl::sleepFor(std::chrono::microseconds duration) {
    if (timing_.sleep) {
        timing_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

void DispatcherImpl::noteError(const char* text) {
    // Per value or block: a source that keeps sending what cannot be converted is summed.
    ProcessLogSummary().note(LogSummaryKind::DispatchFailed, LogSummary::kNoSession, 1, text);
}

void DispatcherImpl::run() {
    try {
        pass();
    } catch (...) {
        // The thread ends: sessions apply their subscription changes themselves from now on.
        stopTakingChanges();
        throw;
    }
}

void DispatcherImpl::pass() {
    // Taken before the pass looks at the FIFOs: a record committed after it ends the wait.
    const std::uint64_t mark = doorbell()->mark();
    now_ = timing_.now();
    bool forward = false;
    bool slow = false;
    // The clock is the wall clock: when it has been set back, the ticks are due at once
    // rather than after the clock has caught up again, which would stop every stream.
    if (!lastForward_ || now_ < *lastForward_ ||
        now_ - *lastForward_ >= dispatcherForwardInterval) {
        forward = true;
        lastForward_ = now_;
        if (!lastSlow_ || now_ < *lastSlow_ || now_ - *lastSlow_ >= dispatcherSlowInterval) {
            slow = true;
            lastSlow_ = now_;
        }
    }

    std::uint32_t count = 0;
    bool streamWaits = false;
    bool changesLeft = false;
    bool changesDeferred = false;
    // Let go of once the trees lock is: they may hold the last holds of endpoints.
    std::vector<SubscriptionChangePtr> appliedChanges;
    {
        // No log line is written under the trees lock: the pass's follow once it is let go.
        const LogSummary::Deferral lines;
        auto& state = dispatchState();
        state.treesLock.lockForPass();
        const std::lock_guard treesGuard(state.treesLock, std::adopt_lock);
        // First, so that a session's change waits for one pass at most before it begins,
        // unless changes have had their share of the time lately.
        const auto start = timing_.now();
        // A wall clock set back does not hold the changes off until it has caught up.
        if (!changesFrom_ || start >= *changesFrom_ || start < *lastChangesEnd_) {
            changesLeft = DispatcherApplySubscriptionChanges(appliedChanges);
            const auto end = timing_.now();
            // The clock is the wall clock: a step forward while they were applied counts as
            // no more than a long application, so that it holds the changes off briefly only.
            const auto took = std::clamp<DispatcherTiming::Clock::duration>(
                end - start, DispatcherTiming::Clock::duration{}, std::chrono::milliseconds(10));
            changesFrom_ = end + 3 * took;
            lastChangesEnd_ = end;
        } else {
            changesLeft = DispatcherSubscriptionChangesWaiting();
            changesDeferred = changesLeft;
        }
        for (const auto& tree : state.dispatcherTrees) {
            if (forward) {
                for (const auto& endpoint : tree->buffEps) {
                    streamStep(*endpoint, slow);
                }
            }
            if (valueStep(*tree)) {
                ++count;
            }
        }
        // Only a pass about to wait needs to know whether stream data is left over. Stream
        // writers ring again from here on (the flag cleared before the look).
        if (count == 0) {
            state.dispatcherStreamTimed.store(false, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        for (auto tree = state.dispatcherTrees.begin();
             count == 0 && !streamWaits && tree != state.dispatcherTrees.end(); ++tree) {
            for (const auto& endpoint : (*tree)->buffEps) {
                if (endpoint->stream && endpoint->stream->size() > 0) {
                    streamWaits = true;
                    break;
                }
            }
        }
    }

    appliedChanges.clear();
    if (count == 0 && !changesLeft) {
        idleWait(mark, streamWaits);
    } else if (count == 0 && changesDeferred) {
        // Only deferred changes wait: until their share allows them (a fraction of a ms for
        // a pass's worth of them).
        const auto left =
            std::chrono::ceil<std::chrono::microseconds>(*changesFrom_ - timing_.now());
        sleepFor(std::clamp(left, std::chrono::microseconds(1), std::chrono::microseconds(2000)));
    } else if (passCount_ > kPassesBeforeForcedSleep) {
        sleepFor(std::chrono::milliseconds(idleSleep));
        passCount_ = 0;
    }
    ++passCount_;
}

void DispatcherImpl::idleWait(std::uint64_t mark, bool streamWaits) {
    if (timing_.sleep) {
        // A test steps the time by hand.
        timing_.sleep(std::chrono::milliseconds(idleSleep));
        return;
    }
    // Nothing to do until a record or stream data arrives (the doorbell), or, while stream
    // data waits, until its next forwarding time.
    std::chrono::milliseconds timeout{-1};
    if (streamWaits) {
        dispatchState().dispatcherStreamTimed.store(true, std::memory_order_relaxed);
        const auto due = (lastForward_ ? *lastForward_ : now_) + dispatcherForwardInterval;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - timing_.now());
        // Never longer than the interval, also when the wall clock has just been set back.
        timeout =
            std::clamp(left, std::chrono::milliseconds(0),
                       std::chrono::ceil<std::chrono::milliseconds>(dispatcherForwardInterval));
    }
    waitForWork(mark, timeout);
}

void DispatcherImpl::streamStep(Endpoint& endpoint, bool slow) {
    endpoint.flush = endpoint.flush || slow;
    BufferFifoBase* stream = endpoint.stream.get();
    if (stream == nullptr) {
        return;
    }
    stream->coalesce(kDispatcherStreamBlockLimit);
    Reader first(stream, 0);
    if (!first.isValid()) {
        return;
    }

    const std::uint8_t* block = nullptr;
    std::uint32_t blockLength = 0;
    const std::uint32_t firstLength = first.length();
    // The storage of the block's pieces is set aside before the block leaves its buffer, from
    // what the memory holds ready: without it the block stays there (it holds a few hundred ms
    // of the stream) for a later pass, and value records go on meanwhile.
    const std::size_t firstPieces = piecesFor(endpoint, firstLength);
    if (!reservation_.add(firstPieces)) {
        return;
    }
    // In place when nothing else is queued, or when the message alone would not fit in
    // streamBuffer (then it is forwarded by itself).
    const bool inPlace = stream->size() <= 1 || firstLength > streamBuffer_.capacity;
    if (inPlace) {
        block = first.data();
        blockLength = firstLength;
    } else {
        std::uint8_t* assembly = streamBuffer_.data();
        first.commit(assembly, firstLength);
        blockLength = firstLength;
        const std::uint32_t room = streamBuffer_.capacity - firstLength;
        if (room > 0) {
            stream->coalesce(room);
            Reader second(stream, 0);
            // A further message joins only when it fits behind the first and its pieces'
            // storage is there; otherwise it waits for the next forwarding pass.
            if (second.isValid() && second.length() <= room) {
                const std::uint32_t secondLength = second.length();
                const std::size_t bothPieces = piecesFor(endpoint, firstLength + secondLength);
                if (reservation_.add(bothPieces > firstPieces ? bothPieces - firstPieces : 0)) {
                    second.commit(assembly + firstLength, secondLength);
                    blockLength += secondLength;
                }
            }
        }
        block = assembly;
    }

    burstConverted_.fill(false);
    endpoint.accumulated = false;
    for (Subscriber* subscriber : endpoint.subscribers) {
        if (subscriber->interfaceType.load() == QX_INTERFACE_BINARY_THROTTLED) {
            accumulateBurst(*subscriber, endpoint, block, blockLength);
        } else {
            convertBurst(*subscriber, endpoint, block, blockLength);
        }
    }
    endpoint.flush = false;
    // The pieces are the subscribers' now: those nobody queued go at once, and so does the
    // storage no piece took.
    for (auto& pieces : burstPieces_) {
        pieces.clear();
    }
    reservation_.release();
    if (inPlace) {
        first.commit();
    }
}

std::size_t DispatcherImpl::piecesFor(const Endpoint& endpoint, std::uint32_t length) const {
    std::array<bool, kTypes> converted{};
    bool throttled = false;
    for (const Subscriber* subscriber : endpoint.subscribers) {
        const std::int32_t type = subscriber->interfaceType.load();
        if (type == QX_INTERFACE_BINARY_THROTTLED) {
            throttled = true;
        } else if (knownInterfaceType(type)) {
            converted[type] = true;
        }
    }
    std::size_t count = 0;
    for (const std::int32_t type : {QX_INTERFACE_ASCII, QX_INTERFACE_BINARY}) {
        if (converted[type]) {
            count += piecesOf(type, endpoint, length);
        }
    }
    // Throttled sessions get what was collected, at a flush (accumulateBurst).
    const std::size_t collected = endpoint.accumulation.size() + length;
    if (throttled && (endpoint.flush || collected >= kDispatcherStreamBlockLimit)) {
        count += piecesOf(QX_INTERFACE_BINARY_THROTTLED, endpoint,
                          static_cast<std::uint32_t>(collected));
    }
    return count;
}

std::size_t DispatcherImpl::piecesOf(std::int32_t type, const Endpoint& endpoint,
                                     std::uint32_t length) const {
    const auto valueType = static_cast<std::uint16_t>(endpoint.valueType);
    const std::uint64_t recordSize = textRecordSize(valueType);
    const std::uint64_t binaryOverhead =
        kBinaryValueHeaderSize + std::uint64_t{endpoint.path.size()};
    if (recordSize == 0 ||
        (type != QX_INTERFACE_ASCII && binaryOverhead + recordSize > StreamPiece::kMostBytes)) {
        return 1;  // converted whole (convertWhole)
    }
    if (type != QX_INTERFACE_ASCII) {
        const std::uint64_t perMessage =
            (StreamPiece::kMostBytes - binaryOverhead) / recordSize * recordSize;
        return std::max<std::uint64_t>(1, (length + perMessage - 1) / perMessage);
    }
    // Text: at the longest lines of the type seen so far (a first guess before any), a fifth
    // longer, and a piece more. Should a block's lines still come longer, its last pieces take
    // storage as any other piece does.
    const std::uint64_t pathLine = std::uint64_t{endpoint.path.size()} + 3;
    const std::uint64_t room =
        StreamPiece::kMostBytes > pathLine ? StreamPiece::kMostBytes - pathLine : 1;
    const std::uint64_t seen =
        valueType < textBytesPerRecord_.size() ? textBytesPerRecord_[valueType] : 0;
    const std::uint64_t line = seen > 0 ? seen : kFirstTextGuess * recordSize;
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, room / (line + line / 5));
    return (length / recordSize) / perPiece + 2;
}

void DispatcherImpl::write(Subscriber& subscriber, const OutputBuffer& buffer, std::int32_t kind) {
    subscriber.writeFunc(buffer.pages.data(), buffer.length, subscriber.context, kind);
}

void DispatcherImpl::convertBurst(Subscriber& subscriber, Endpoint& endpoint,
                                  const std::uint8_t* data, std::uint32_t length) {
    if (!subscriber.writeFunc || subscriber.writePiece == nullptr) {
        noteError("Got no writefunc.");
        return;
    }
    const std::int32_t type = subscriber.interfaceType.load();
    if (!knownInterfaceType(type)) {
        return;
    }
    if (!burstConverted_[type]) {
        convertPieces(type, endpoint, data, length);
        burstConverted_[type] = true;
    }
    for (const StreamPieceRef& piece : burstPieces_[type]) {
        subscriber.writePiece(piece, subscriber.context);
    }
}

StreamPieceRef DispatcherImpl::shrunk(StreamPieceRef piece) {
    // A slow stream's few samples in a whole chunk would hold it for every subscriber that
    // falls behind: they go to a piece of their own size (one small copy).
    const std::size_t storage = StreamPiece::kHeader + std::size_t{piece->length()};
    if (StreamPiece::footprintOf(storage) >= StreamPiece::kStorage) {
        return piece;
    }
    StreamPieceRef small = StreamPiece::make(piece->length());
    if (!small) {
        return piece;
    }
    std::memcpy(small->fill(), piece->data(), piece->length());
    small->setLength(piece->length());
    return small;
}

StreamPieceRef DispatcherImpl::newPiece(std::uint32_t capacity) {
    StreamPieceRef piece = StreamPiece::make(capacity, &reservation_);
    if (!piece) {
        NoteStreamDataLost(LogSummary::kNoSession, 1);
    }
    return piece;
}

void DispatcherImpl::convertWhole(std::int32_t type, Endpoint& endpoint, const std::uint8_t* data,
                                  std::uint32_t length) {
    // Cannot be cut (a byte-array block): converted in the burst buffer, then held as one
    // piece of its own size.
    OutputBuffer& buffer = burstBuffers_[type];
    buffer.length = 0;
    std::uint32_t consumed = 0;
    const int result =
        type == QX_INTERFACE_ASCII
            ? formatSampleBlockTextPiece(endpoint.path, &endpoint.precision,
                                         static_cast<std::uint16_t>(endpoint.valueType),
                                         buffer.data(), buffer.capacity, &buffer.length, data,
                                         length, &consumed)
            : blockFormatters_[type](endpoint.path, &endpoint.precision,
                                     static_cast<std::uint16_t>(endpoint.valueType), buffer.data(),
                                     buffer.capacity, &buffer.length, data, length);
    if (result != QX_SUCCESS) {
        noteError("Error in conversion (burst).");
    }
    StreamPieceRef piece = newPiece(buffer.length);
    if (piece) {
        std::memcpy(piece->fill(), buffer.data(), buffer.length);
        piece->setLength(buffer.length);
        burstPieces_[type].push_back(std::move(piece));
    }
}

void DispatcherImpl::convertPieces(std::int32_t type, Endpoint& endpoint, const std::uint8_t* data,
                                   std::uint32_t length) {
    // Converted once for all subscribers of the type, straight into shared pieces of whole
    // messages (binary) or whole lines (text), none longer than a piece holds: no sample is
    // ever cut, and no subscriber gets a copy of its own.
    std::vector<StreamPieceRef>& pieces = burstPieces_[type];
    pieces.clear();
    if (data == nullptr) {
        length = 0;
    }
    const auto valueType = static_cast<std::uint16_t>(endpoint.valueType);
    const std::uint32_t recordSize = textRecordSize(valueType);
    const std::uint64_t binaryOverhead =
        kBinaryValueHeaderSize + std::uint64_t{endpoint.path.size()};
    if (recordSize == 0 ||
        (type != QX_INTERFACE_ASCII && binaryOverhead + recordSize > StreamPiece::kMostBytes)) {
        convertWhole(type, endpoint, data, length);
        return;
    }
    const auto perMessage = static_cast<std::uint32_t>((StreamPiece::kMostBytes - binaryOverhead) /
                                                       recordSize * recordSize);
    std::uint32_t offset = 0;
    do {
        StreamPieceRef piece = newPiece(StreamPiece::kMostBytes);
        if (!piece) {
            return;
        }
        std::uint32_t written = 0;
        std::uint32_t consumed = 0;
        int result = QX_SUCCESS;
        if (type == QX_INTERFACE_ASCII) {
            result = formatSampleBlockTextPiece(
                endpoint.path, &endpoint.precision, valueType, piece->fill(), piece->capacity(),
                &written, data == nullptr ? nullptr : data + offset, length - offset, &consumed);
            if (result == QX_SUCCESS && consumed == 0 && length - offset >= recordSize) {
                result = QX_ERROR_LENGTH;  // not even one line fits
            }
        } else {
            consumed = std::min(length - offset, perMessage);
            result = blockFormatters_[type](endpoint.path, &endpoint.precision, valueType,
                                            piece->fill(), piece->capacity(), &written,
                                            data == nullptr ? nullptr : data + offset, consumed);
        }
        if (result != QX_SUCCESS) {
            noteError("Error in conversion (burst).");
            if (written == 0) {
                return;
            }
        }
        piece->setLength(written);
        if (type == QX_INTERFACE_ASCII) {
            learnTextLines(endpoint, written, consumed / recordSize);
        }
        pieces.push_back(shrunk(std::move(piece)));
        offset += consumed;
        if (result != QX_SUCCESS) {
            return;
        }
        // Text stops before a cut record, as the text of a whole block does; binary messages
        // carry every byte.
    } while (type == QX_INTERFACE_ASCII ? length - offset >= recordSize : offset < length);
}

void DispatcherImpl::learnTextLines(const Endpoint& endpoint, std::uint32_t written,
                                    std::uint32_t records) {
    const auto valueType = static_cast<std::uint16_t>(endpoint.valueType);
    const std::uint32_t pathLine = static_cast<std::uint32_t>(endpoint.path.size()) + 3;
    if (records == 0 || valueType >= textBytesPerRecord_.size()) {
        return;
    }
    // At least a byte: 0 stands for nothing seen yet (records without text, such as impedance
    // samples, come out as the path line alone).
    const std::uint32_t text = written > pathLine ? written - pathLine : 0;
    const std::uint32_t perRecord = std::max<std::uint32_t>(1, (text + records - 1) / records);
    textBytesPerRecord_[valueType] = std::max(textBytesPerRecord_[valueType], perRecord);
}

void DispatcherImpl::accumulateBurst(Subscriber& subscriber, Endpoint& endpoint,
                                     const std::uint8_t* data, std::uint32_t length) {
    auto& accumulation = endpoint.accumulation;
    if (!endpoint.accumulated) {
        if (accumulation.size() + length >= kDispatcherStreamBlockLimit) {
            endpoint.flush = true;
        } else {
            accumulation.insert(accumulation.end(), data, data + length);
            endpoint.accumulated = true;
        }
    }
    if (endpoint.flush) {
        // Only the conversion empties the accumulation: a further throttled subscriber of the
        // same pass gets the same converted bytes and must not discard the block that the
        // first one appended after its flush.
        const std::int32_t type = subscriber.interfaceType.load();
        const bool alreadyConverted = knownInterfaceType(type) && burstConverted_[type];
        convertBurst(subscriber, endpoint, accumulation.empty() ? nullptr : accumulation.data(),
                     static_cast<std::uint32_t>(accumulation.size()));
        if (!alreadyConverted && knownInterfaceType(type) && burstConverted_[type]) {
            accumulation.clear();
        }
    }
    if (!endpoint.accumulated) {
        accumulation.insert(accumulation.end(), data, data + length);
        endpoint.accumulated = true;
    }
}

bool DispatcherImpl::valueStep(DispatcherTree& tree) {
    if (!tree.outputFifo) {
        return false;
    }
    // An owner's reports of commands handled go to no client and cost next to nothing: they
    // are taken with the value record behind them, so that a record still waits for one pass
    // per tree, as without them.
    constexpr int kMostReports = 64;
    for (int reports = 0;; ++reports) {
        Reader reader(tree.outputFifo.get(), 0);
        if (!reader.isValid()) {
            return reports > 0;
        }
        const std::uint32_t length = reader.length();
        bool report = false;
        // A record too short for its header is consumed without delivery.
        if (length >= kParamValueHeaderSize) {
            const std::uint8_t* record = reader.data();
            const ParamValueHeader header = readParamValueHeader(record);
            if (IsCommandsHandledRecord(header)) {
                report = true;
                commandsHandled(header.tagB, CommandsHandledCount(record, length));
            } else if (static_cast<std::int64_t>(header.epId) < tree.nextEPId) {
                auto it = tree.endpoints.find(static_cast<std::int32_t>(header.epId));
                if (it != tree.endpoints.end()) {
                    normalConverted_.fill(false);
                    route(*it->second, header, record + kParamValueHeaderSize,
                          length - kParamValueHeaderSize);
                }
            }
        }
        reader.commit();
        if (tree.outputDoorbell) {
            tree.outputDoorbell();
        }
        if (!report || reports + 1 == kMostReports) {
            return true;
        }
    }
}

void DispatcherImpl::route(Endpoint& endpoint, const ParamValueHeader& header,
                           const std::uint8_t* value, std::uint32_t length) {
    std::uint16_t requester = header.tagB;
    if ((header.replyFlag & 1u) == 0) {
        for (Subscriber* subscriber : endpoint.subscribers) {
            if (requester != kNoRequester && subscriber->id == requester) {
                convertReferenced(*subscriber, endpoint, header, value, length);
                requester = kNoRequester;
                if (subscriber->interfaceType.load() != QX_INTERFACE_ASCII) {
                    convertNormal(*subscriber, endpoint, header, value, length);
                }
            } else {
                convertNormal(*subscriber, endpoint, header, value, length);
            }
        }
    }
    if (requester != kNoRequester) {
        std::lock_guard listGuard(dispatchState().subscriberListLock);
        if (Subscriber* subscriber = DispatcherListedSubscriber(requester)) {
            convertReferenced(*subscriber, endpoint, header, value, length);
        }
    }
}

void DispatcherImpl::commandsHandled(std::uint16_t requester, std::uint32_t count) {
    if (requester == kNoRequester || count == 0) {
        return;
    }
    std::lock_guard listGuard(dispatchState().subscriberListLock);
    if (Subscriber* subscriber = DispatcherListedSubscriber(requester)) {
        subscriber->commandsUnhandled.fetch_sub(count, std::memory_order_acq_rel);
        if (subscriber->commandsHandled != nullptr) {
            subscriber->commandsHandled(subscriber->context);
        }
    }
}

void DispatcherImpl::convertNormal(Subscriber& subscriber, Endpoint& endpoint,
                                   const ParamValueHeader& header, const std::uint8_t* value,
                                   std::uint32_t length) {
    if (!subscriber.writeFunc || subscriber.writePiece == nullptr) {
        noteError("Got no writefunc.");
        return;
    }
    const std::int32_t type = subscriber.interfaceType.load();
    if (!knownInterfaceType(type)) {
        return;
    }
    OutputBuffer& buffer = normalBuffers_[type];
    if (!normalConverted_[type]) {
        buffer.length = 0;
        const int result =
            singleFormatters_[type](endpoint.path, &endpoint.precision, 0, header.valueType,
                                    buffer.data(), buffer.capacity, &buffer.length, value, length);
        if (result != QX_SUCCESS) {
            noteError("Error in conversion (normal).");
        }
        normalConverted_[type] = true;
    }
    const bool droppable = header.valueType == QX_VALUE_TYPE_SCOPE_WAVE ||
                           header.replyFlag == QX_REPLY_TO_SUBSCRIBERS_DROPPABLE;
    write(subscriber, buffer, droppable ? QX_WRITE_DROPPABLE : QX_WRITE_SUBSCRIBER);
}

void DispatcherImpl::convertReferenced(Subscriber& subscriber, Endpoint& endpoint,
                                       const ParamValueHeader& header, const std::uint8_t* value,
                                       std::uint32_t length) {
    if (!subscriber.writeFunc || subscriber.writePiece == nullptr) {
        noteError("Got no writefunc.");
        return;
    }
    const std::int32_t type = subscriber.interfaceType.load();
    if (!knownInterfaceType(type)) {
        return;
    }
    OutputBuffer& buffer = referencedBuffer_;
    buffer.length = 0;
    const std::uint32_t capacity =
        type == QX_INTERFACE_ASCII ? dispatcherBufferSize : buffer.capacity;
    const int result =
        singleFormatters_[type](endpoint.path, &endpoint.precision, header.tagA, header.valueType,
                                buffer.data(), capacity, &buffer.length, value, length);
    if (result != QX_SUCCESS) {
        noteError("Error in conversion (referenced).");
    }
    write(subscriber, buffer, QX_WRITE_REQUESTER);
}

}  // namespace impl

Dispatcher::Dispatcher(exception::ExceptionCarrier& carrier, DispatcherTiming timing)
    : QXBase(std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier, std::move(timing))) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::pre() {
    worker_->pre();
}

void Dispatcher::run() {
    worker_->run();
}

}  // namespace trlab
