#include "server/session/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "foundations/thread_class.h"
#include "platform/doorbell.h"
#include "platform/socket_tcp.h"
#include "server/memory/chunk_pool.h"
#include "server/session/ring_fifo.h"
#include "tree/subscriptions.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

// What the client sent goes to the interface this much at a time, and what is queued goes out
// between the pieces: a client that pipelines thousands of requests gets its first answers at
// once. (The interface looks before each request whether the session may carry it out.)
constexpr std::uint32_t kPiece = 512;
// What one step sends at most before it looks at the client's requests again.
constexpr std::uint32_t kSendPerStep = 1u << 20;

// Marks the calling thread as the one that answers for its scope: what it writes meanwhile are
// answers to the client's requests.
class Answering {
  public:
    explicit Answering(std::atomic<std::thread::id>& thread) : thread_(thread) {
        thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Answering() { thread_.store(std::thread::id(), std::memory_order_relaxed); }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;

  private:
    std::atomic<std::thread::id>& thread_;
};

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::mutex& idLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::uint16_t>& liveIds() {
    // Never destroyed: the last reference to a session may go with its own thread, which can
    // still release the id while the process exits and runs the static destructors.
    static auto* ids = new std::set<std::uint16_t>;
    return *ids;
}

std::uint16_t& lastId() {
    static std::uint16_t last = 0;
    return last;
}

}  // namespace

std::uint16_t SessionAllocateId() {
    std::lock_guard<std::mutex> hold(idLock());
    auto& ids = liveIds();
    std::uint16_t& last = lastId();
    // kNoRequester tags commands that no session sent, so it is never handed out; nor is 0.
    for (;;) {
        ++last;
        if (last == 0 || last == kNoRequester) {
            continue;
        }
        if (ids.insert(last).second) {
            return last;
        }
    }
}

void SessionReleaseId(std::uint16_t id) {
    std::lock_guard<std::mutex> hold(idLock());
    liveIds().erase(id);
}

int sessionWriteFunction(const std::uint8_t* data, std::uint32_t length, void* context,
                         std::int32_t priority) {
    static_cast<impl::SessionImpl*>(context)->write(data, length, priority);
    return 0;
}

void sessionWritePieceFunction(const StreamPieceRef& piece, void* context) {
    static_cast<impl::SessionImpl*>(context)->writePiece(piece);
}

void sessionCommandsHandledFunction(void* context) {
    static_cast<impl::SessionImpl*>(context)->commandsHandled();
}

namespace impl {

SessionImpl::SessionImpl(exception::ExceptionCarrier& carrier, int clientSocket,
                         std::shared_ptr<const ClientInterfaceFactory> interfaces, bool greeted)
    : SessionImpl(
          carrier, clientSocket, std::move(interfaces),
          SessionAdmission{{},
                           SessionMemoryCharge(SessionMemory(), SessionMemoryCharge::Kind::Fixed),
                           greeted}) {}

SessionImpl::SessionImpl(exception::ExceptionCarrier& carrier, int clientSocket,
                         std::shared_ptr<const ClientInterfaceFactory> interfaces,
                         SessionAdmission admission)
    : QXBaseImpl("Session", carrier),
      baseCharge_(std::move(admission.base)),
      slot_(std::move(admission.slot)),
      greeted_(admission.greeted),
      writeQueue_(*this, SessionMemory(), SessionChunkPool(), SessionWriteQueue::Listing::OnJoin),
      socket_(clientSocket),
      interfaces_(std::move(interfaces)) {
    setDoorbell(std::make_shared<Doorbell>());
    if (doorbell()->fd() < 0) {
        // Without its eventfd nothing could wake the session for data to send.
        SocketClose(socket_);
        QX_THROW(QXException("No descriptor left for the session's doorbell."));
    }
    subscriber_.id = SessionAllocateId();
    subscriber_.interfaceType.store(QX_INTERFACE_ASCII);
    subscriber_.writeFunc = sessionWriteFunction;
    subscriber_.context = this;
    subscriber_.writePiece = sessionWritePieceFunction;
    subscriber_.commandsHandled = sessionCommandsHandledFunction;
    baseCharge_.forceTo(kSessionBaseCharge);
    // Logged by the session's own thread (pre): the listener makes sessions and never waits
    // for the log.
    socketOptionsFailed_ = SocketSetSessionOptions(socket_);
    requestedType_.store(QX_INTERFACE_ASCII);
}

SessionImpl::~SessionImpl() {
    try {
        close();
    } catch (...) {
        ProcessLogSummary().note(LogSummaryKind::SessionFailed, socket_, 1,
                                 "Severe error: ~Session did throw.");
    }
    SessionReleaseId(subscriber_.id);
}

bool SessionImpl::holdReceiveChunk() {
    static_assert(sessionReceiveBufferSize == ChunkPool::kChunkSize, "one chunk receives");
    if (receiveChunk_ == nullptr) {
        receiveChunk_ = SessionChunkPool().take();
        if (receiveChunk_ == nullptr) {
            return false;
        }
        receiveCharge_.forceTo(ChunkPool::kChunkSize);
    }
    return true;
}

void SessionImpl::releaseReceiveChunk() {
    if (receiveChunk_ != nullptr) {
        SessionChunkPool().give(std::exchange(receiveChunk_, nullptr));
        receiveCharge_.lowerTo(0);
    }
    pendingOffset_ = 0;
    pendingLength_ = 0;
}

void SessionImpl::wake() {
    doorbell()->ring();
}

void SessionImpl::awaitRoom() {
    Doorbell& bell = *doorbell();
    const std::uint64_t mark = bell.mark();
    if (stopping() || clientGone_.load()) {
        return;  // stopping() also looks at the client now and then
    }
    sendMeanwhile();
    writeQueue_.lookAtClientWhenDue();  // answers it has not acknowledged may be all it holds
    const bool wantWrite = writeQueue_.queuedBytes() > 0;
    const bool block = mayBlock() && bell.beginWait(mark);
    // With nothing to send the socket is left out: a client that hung up or reset would
    // otherwise end every wait at once (a hang-up is reported whatever is polled for). The
    // looks of stopping() find it gone.
    SocketPoll(wantWrite ? socket_ : kInvalidSocket, false, wantWrite,
               block ? static_cast<int>(kAwaitRoomRetry.count()) : 0, bell.fd());
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (block) {
        bell.endWait();
    }
}

std::optional<std::uint64_t> SessionImpl::unacknowledgedBytes() {
    const long bytes = SocketUnacknowledgedBytes(socket_);
    if (bytes < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);
}

bool SessionImpl::queuesForClient() {
    // A thread that ended on a failure was never asked to stop; it writes nothing either, nor
    // does a session whose client has gone, nor one whose client ended it once its last
    // answers are queued.
    const auto& own = thread();
    return QXBaseImpl::isRunning() && own && !(own->hasError()) && !clientGone_.load() &&
           !lastAnswersQueued_.load(std::memory_order_relaxed);
}

void SessionImpl::endAfterAnswers() {
    if (clientEnded_.load()) {
        return;
    }
    answersDueBy_ = now() + kAnswersAwaitedAtEnd;
    clientEnded_.store(true);
    doorbell()->ring();
}

void SessionImpl::commandsHandled() {
    if (clientEnded_.load(std::memory_order_relaxed)) {
        doorbell()->ring();
    }
}

void SessionImpl::setInterface(int type, bool unthrottled) {
    const int requested = unthrottled ? type : QX_INTERFACE_BINARY_THROTTLED;
    if (!unthrottled || type == QX_INTERFACE_BINARY_THROTTLED) {
        // Summed: a client that reconnects non-stop makes one session after the other.
        ProcessLogSummary().note(LogSummaryKind::ThrottledSessionCreated, LogSummary::kNoSession, 1,
                                 "Created new LV session with burst throttling enabled.");
    }
    requestedType_.store(requested);
    doorbell()->ring();
}

void SessionImpl::write(const std::uint8_t* data, std::uint32_t length, int priority) {
    // The session's own answers wait for room; what other threads write never waits.
    const bool answer = answering_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    if (answer ? writeQueue_.writeAnswer(data, length, priority)
               : writeQueue_.write(data, length, priority)) {
        doorbell()->ring();
    }
}

void SessionImpl::writePiece(const StreamPieceRef& piece) {
    if (writeQueue_.writePiece(piece)) {
        doorbell()->ring();
    }
}

bool SessionImpl::tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) {
    const bool written = writeQueue_.tryWrite(data, length, priority);
    doorbell()->ring();
    return written;
}

void SessionImpl::selectIFace(int type) {
    destroyIFace();
    if (type == QX_INTERFACE_NONE) {
        return;
    }
    if ((type != QX_INTERFACE_ASCII && type != QX_INTERFACE_BINARY &&
         type != QX_INTERFACE_BINARY_THROTTLED) ||
        !interfaces_) {
        QX_THROW(QXException());
    }
    // The type is recorded before the start step so that the greeting or hello (and the
    // dispatcher's conversions) see the new language.
    currentType_.store(type);
    subscriber_.interfaceType.store(type);
    try {
        interface_ = interfaces_->make(
            type, *this, socket_, type == QX_INTERFACE_ASCII && std::exchange(greeted_, false));
    } catch (...) {
        currentType_.store(QX_INTERFACE_NONE);
        subscriber_.interfaceType.store(QX_INTERFACE_NONE);
        throw;
    }
}

void SessionImpl::useInterface(int type, ClientInterface made) {
    destroyIFace();
    currentType_.store(type);
    requestedType_.store(type);
    subscriber_.interfaceType.store(type);
    interface_ = std::move(made);
}

void SessionImpl::destroyIFace() {
    const int type = currentType_.load();
    // From here on the dispatcher converts nothing for this session until the next
    // interface is in place.
    subscriber_.interfaceType.store(QX_INTERFACE_NONE);
    currentType_.store(QX_INTERFACE_NONE);
    ClientInterface old = std::move(interface_);
    interface_ = ClientInterface{};
    if (type != QX_INTERFACE_NONE && type != QX_INTERFACE_ASCII && type != QX_INTERFACE_BINARY &&
        type != QX_INTERFACE_BINARY_THROTTLED) {
        QX_THROW(QXException());
    }
    if (old.object && old.exit != nullptr) {
        const int result = old.exit(*old.object);
        if (result != 0) {
            QX_THROW(QXException(result));
        }
    }
}

void SessionImpl::close() {
    QXBaseImpl::stop();
    // The interface, the socket and the receive buffer belong to the session's thread: a
    // close from any other thread lets that thread end its step (it was just told to stop)
    // and tear the session down on its way out; what is left is done here.
    if (const auto& own = thread()) {
        own->waitUntilFinished();
    }
    tearDown();
}

void SessionImpl::tearDown() {
    // Stop first: no writer queues anything for the session after it.
    QXBaseImpl::stop();
    // What is queued goes and its charges come back; other sessions' writers making room look
    // at this one no more.
    writeQueue_.dropAll();
    // The session no longer serves its client: its place among those served and its base go
    // back now, not once what follows has waited for the dispatcher (a new client, perhaps one
    // this session was ended for, takes them). The base before the session leaves the
    // registry, where a session on its way out counts as room to come: no moment shows
    // neither, which would end another idle session for the same client.
    slot_.release();
    baseCharge_.lowerTo(0);
    writeQueue_.leave();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> hold(writeQueue_.lock());
        // The client sees its session end now, not after a dispatcher's pass. One the server
        // ended (for memory, a new client or answers left unread) is reset: its client, which
        // may take nothing, learns it at once, and the data its socket still holds goes with
        // the kernel's buffers instead of holding back the close. Any other end is orderly.
        if (socket_ != kInvalidSocket) {
            if (writeQueue_.endedByServer()) {
                SocketCloseWithReset(socket_);
            } else {
                SocketClose(socket_);
            }
            socket_ = kInvalidSocket;
        }
        try {
            destroyIFace();
        } catch (...) {
            failure = std::current_exception();  // the record leaves the dispatcher all the same
        }
        releaseReceiveChunk();
    }
    // Last, and with no session lock held: the dispatcher writes into sessions while it holds
    // its trees lock, so waiting for that lock under a session lock could deadlock. The record
    // leaves once the pass under way lets go of it; no write reaches the session after that.
    if (subscribed_) {
        subscribed_ = false;
        const QXResult_enum result = DispatcherRemoveSubscriber(&subscriber_);
        if (result != QX_SUCCESS) {
            QX_THROW(QXException(static_cast<int>(result)));
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void SessionImpl::tearDownOnOwnThread() noexcept {
    try {
        tearDown();
    } catch (...) {
        ProcessLogSummary().note(LogSummaryKind::SessionFailed, socket_, 1,
                                 "Severe error: the session's teardown did throw: " +
                                     diagnosticReport(std::current_exception()));
    }
}

bool SessionImpl::stopping() {
    const auto& own = thread();
    if (!own) {
        return false;
    }
    if (own->isStopRequested() || clientEnded_.load()) {
        return true;
    }
    // A client that flooded reads and left would otherwise keep its session busy with all of
    // them (a receive block holds thousands), answering into the void. Its writes are still
    // carried out: a script that sends its settings and closes must find them applied.
    if (clientGone_.load() || !peerCheck_.due(now())) {
        return false;
    }
    switch (SocketLookAtPeer(socket_)) {
        case SocketPeerState::Gone:
            ProcessLogSummary().note(LogSummaryKind::ClientGone, socket_, 1,
                                     "Session " + std::to_string(socket_) +
                                         ": the client has gone; what it sent is still carried "
                                         "out, without its reads and without answers.");
            clientGone_.store(true);
            writeQueue_.dropAll();  // nobody can take it any more
            return false;
        case SocketPeerState::DoneSending:
            // Closed, or only shut its sending side? What is queued for it goes out now
            // instead of after the whole receive block: a closed client's system answers it
            // with a reset, which the next look sees; a half-closed one gets its answers
            // sooner.
            return !sendQueued();
        case SocketPeerState::Connected:
            break;
    }
    return false;
}

bool SessionImpl::sendQueued() {
    // What is queued goes out in place, the FIFO's chunks and the shared stream pieces
    // gathered into one send, while the socket takes all, up to kSendPerStep: no copy, and one
    // system call for what lies in many chunks and pieces.
    constexpr unsigned kMostPieces = kSendPerStep / ChunkPool::kChunkSize + 1;
    std::uint32_t sentInStep = 0;
    bool socketFull = false;
    for (;;) {
        RingPiece pieces[kMostPieces];
        const unsigned count =
            writeQueue_.sendablePieces(pieces, kMostPieces, kSendPerStep - sentInStep);
        if (count == 0) {
            break;
        }
        SocketPiece send[kMostPieces];
        std::uint32_t length = 0;
        for (unsigned i = 0; i < count; ++i) {
            send[i] = SocketPiece{pieces[i].data, pieces[i].length};
            length += pieces[i].length;
        }
        const long sent = SocketSendPieces(socket_, send, count);
        if (sent < 0 && SocketSendFailedForPeerGone(sent)) {
            // Answers sent while a long run of requests is carried out can meet a client that
            // has closed already: its writes must still be carried out, as for a client found
            // gone by a look at the socket.
            ProcessLogSummary().note(LogSummaryKind::ClientGone, socket_, 1,
                                     "Session " + std::to_string(socket_) +
                                         ": the client has gone (write error " +
                                         std::to_string(sent) +
                                         "); what it sent is still carried out, without its "
                                         "reads and without answers.");
            clientGone_.store(true);
            writeQueue_.dropAll();  // the pieces handed out for this send among them
            return true;
        }
        if (sent < 0) {
            std::ostringstream text;
            text << "Session " << socket_ << ": WRITE ERROR " << sent << '.';
            ProcessLogSummary().note(LogSummaryKind::ConnectionFailed, socket_, 1, text.str());
            QXBaseImpl::stop();
            writeQueue_.dropAll();
            return false;
        }
        writeQueue_.consume(static_cast<std::uint64_t>(sent));
        sentInStep += static_cast<std::uint32_t>(sent);
        socketFull = static_cast<unsigned long>(sent) < length;
        if (socketFull || sentInStep >= kSendPerStep) {
            break;
        }
    }
    return true;
}

bool SessionImpl::carryOutReceived() {
    while (pendingLength_ > 0 && QXBaseImpl::isRunning() && !clientEnded_.load()) {
        if (!writeQueue_.mayReadRequests()) {
            return true;  // the rest waits until the client has read its answers
        }
        if (interface_.input == nullptr) {
            ProcessLogSummary().note(LogSummaryKind::SessionFailed, socket_, 1,
                                     "Session got no input function.");
            pendingLength_ = 0;
            sleepMs(shortSleep);
            return true;
        }
        const std::uint32_t piece = std::min<std::uint32_t>(pendingLength_, kPiece);
        const char* data = reinterpret_cast<const char*>(receiveChunk_) + pendingOffset_;
        pendingOffset_ += piece;
        pendingLength_ -= piece;
        int result = 0;
        try {
            const Answering answering(answering_);
            result = interface_.input(data, piece, *interface_.object);
        } catch (const QXDeviceException&) {
            throw;
        } catch (...) {
            // What a client sends must not take the whole server down: the failure
            // ends this session only.
            ProcessLogSummary().note(LogSummaryKind::SessionFailed, socket_, 1,
                                     "Session " + std::to_string(socket_) +
                                         " ended by a failure in its input handler: " +
                                         diagnosticReport(std::current_exception()));
            QXBaseImpl::stop();
            return false;
        }
        if (clientEnded_.load()) {
            // What the client sent after its last word is neither read nor carried out.
            pendingOffset_ = 0;
            pendingLength_ = 0;
            return true;
        }
        // Stamped once the piece is carried out: the requests in it may have waited for a
        // busy instrument, which is no delay of the client's.
        lastInputAt_ = now();
        if (pendingLength_ > 0) {
            sendMeanwhile();  // the answers so far, before the rest of a long run
        }
        if (result != 0) {
            // The interface has counted the failure in the log summary already.
            QX_LOG(logging::debug) << "Session had an error in the read handler.";
            sleepMs(shortSleep);
        }
    }
    return true;
}

void SessionImpl::awaitRequestRoom() {
    if (clientEnded_.load()) {
        return;  // no request follows
    }
    writeQueue_.awaitRequestRoom();
    if (now() - lastSentMeanwhile_ >= kSendBetweenRequests) {
        sendMeanwhile();
    }
}

void SessionImpl::sendMeanwhile() {
    lastSentMeanwhile_ = now();
    if (clientGone_.load() || !QXBaseImpl::isRunning()) {
        return;
    }
    writeQueue_.moveOverflow();
    if (writeQueue_.queuedBytes() > 0) {
        sendQueued();
    }
}

std::optional<SessionWriteEnvironment::Clock::time_point> SessionImpl::unfinishedRequestDeadline(
    bool reading) {
    if (!interface_.object || !interface_.object->holdsUnfinishedRequest()) {
        return std::nullopt;
    }
    if (!reading) {
        // Its bytes wait in the socket because the session does not read: not the client's
        // delay.
        lastInputAt_ = now();
    }
    const auto deadline = lastInputAt_ + kUnfinishedRequestTimeout;
    if (reading && now() >= deadline) {
        const bool outOfStep = interface_.object->dropUnfinishedRequest();
        ProcessLogSummary().note(
            LogSummaryKind::UnfinishedRequestDropped, socket_, 1,
            "Session " + std::to_string(socket_) +
                ": a request whose bytes stopped arriving was dropped after " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(kUnfinishedRequestTimeout)
                        .count()) +
                (outOfStep ? " s; the connection is closed (what follows could not be told from "
                             "its rest)."
                           : " s; the session reads on."));
        if (outOfStep) {
            // The client is told why (the interface's error), as far as the socket takes it
            // now, and reads nothing more of this connection.
            sendMeanwhile();
            QXBaseImpl::stop();
        }
        return std::nullopt;
    }
    return deadline;
}

void SessionImpl::pre() {
    setThreadPriority(PRIORITY_NORMAL);
    if (SocketPeerClosed(socket_)) {
        // The client left before its session started, having sent nothing: the session ends
        // at once, without entering the registry or the dispatcher's lists (its teardown has
        // nothing to wait for).
        requestStop();
        return;
    }
    if (socketOptionsFailed_ & 1) {
        QX_LOG(logging::debug) << "Couldn't setsockopt(SO_REUSEADDR).";
    }
    if (socketOptionsFailed_ & 2) {
        QX_LOG(logging::debug) << "Couldn't setsockopt(SO_OOBINLINE).";
    }
    if (socketOptionsFailed_ & 4) {
        QX_LOG(logging::debug) << "Couldn't setsockopt(TCP_NODELAY).";
    }
    // Here, not where the session is made: the listener's thread never takes a lock the
    // dispatcher holds while it writes, nor the sessions' registry.
    writeQueue_.join();
    const QXResult_enum result = DispatcherAddSubscriber(&subscriber_);
    if (result != QX_SUCCESS) {
        tearDownOnOwnThread();
        QX_THROW(QXException(static_cast<int>(result)));
    }
    subscribed_ = true;
}

void SessionImpl::post() {
    tearDownOnOwnThread();
}

void SessionImpl::run() {
    try {
        step();
    } catch (...) {
        // The failure ends the thread without post: the session is torn down here, not by
        // whoever drops it.
        tearDownOnOwnThread();
        throw;
    }
}

void SessionImpl::step() {
    // Taken before looking for work: whatever is queued, requested or stopped after it rings
    // the doorbell and ends the wait below.
    Doorbell& bell = *doorbell();
    const std::uint64_t mark = bell.mark();
    const int requested = requestedType_.load();
    if (requested != currentType_.load()) {
        selectIFace(requested);
        requestedType_.store(currentType_.load());
    }

    if (clientEnded_.load()) {
        endingStep(bell, mark);
        return;
    }
    const bool gone = clientGone_.load();
    if (gone) {
        // Nothing is queued any more (queuesForClient), but what was queued before still lies here.
        writeQueue_.dropAll();
    }
    // Important data that found the FIFO full goes out first; the client has 10 s to make
    // room for it.
    const auto overflowDeadline = writeQueue_.moveOverflow();
    // Requests received earlier that waited while the session's answers lay unread.
    const bool carriedOut = carryOutReceived();
    if (pendingLength_ == 0) {
        releaseReceiveChunk();
    }
    if (!carriedOut || clientEnded_.load()) {
        return;
    }
    const bool reading = pendingLength_ == 0 && writeQueue_.mayReadRequests();
    if (reading) {
        inputWaits_ = false;
    }
    const auto unfinishedDeadline = unfinishedRequestDeadline(reading);
    if (!QXBaseImpl::isRunning()) {
        return;  // ended with a dropped request
    }
    // No reader access to the FIFO is held across the input step: a look at the client
    // made there may send what is queued (sendQueued).
    const bool wantWrite = !gone && writeQueue_.queuedBytes() > 0;
    // Blocks until the client sends (while the session reads), the socket takes more (while
    // something waits to go out), the doorbell rings, the overflow's grace time runs out or
    // an unfinished request times out; only looks when it rang already.
    std::optional<Clock::time_point> wakeAt = overflowDeadline;
    if (unfinishedDeadline && (!wakeAt || *unfinishedDeadline < *wakeAt)) {
        wakeAt = unfinishedDeadline;
    }
    // The socket says it takes more only once a good part of its send buffer has drained (a
    // third of up to 4 MiB, seconds for a slow client): while data waits, a send is tried now
    // and then anyway, so that a client that reads slowly is seen to take its data as it does.
    const auto retryAt = now() + kSendRetry;
    if (wantWrite && (!wakeAt || retryAt < *wakeAt)) {
        wakeAt = retryAt;
    }
    // Requests that wait for room (received, or known to wait in the socket) look again now and
    // then: memory other sessions give back rings no doorbell. Meanwhile they end the longest
    // idle for what is past the limit. A session none of whose requests wait only watches for
    // them.
    const bool requestsWait = !reading && (pendingLength_ > 0 || inputWaits_);
    if (requestsWait) {
        if (!gone) {
            writeQueue_.makeRoomForRequests();
        }
        const auto again = now() + kAwaitRoomRetry;
        if (!wakeAt || again < *wakeAt) {
            wakeAt = again;
        }
    }
    // Answers that went into the socket and have not reached the client are looked after
    // too, so that a client that leaves them there can be ended for a new one.
    if (const auto lookAt = gone ? std::nullopt : writeQueue_.lookAtClientWhenDue();
        lookAt && (!wakeAt || *lookAt < *wakeAt)) {
        wakeAt = lookAt;
    }
    int timeoutMs = -1;
    if (wakeAt) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now());
        timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) + 1;
    }
    const bool block = mayBlock() && bell.beginWait(mark);
    // While requests wait with nothing to send, the socket is left out of the wait: a hang-up
    // or a reset is reported whatever is polled for, and would wake the session at once, again
    // and again, until its requests have room. The client's end is found when they do.
    const bool wantRead = reading || !requestsWait;
    const SocketPollResult ready =
        SocketPoll(wantRead || wantWrite ? socket_ : kInvalidSocket, wantRead, wantWrite,
                   block ? timeoutMs : 0, bell.fd());
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (block) {
        bell.endWait();
    }
    if (ready.result == 0) {
        if (wantWrite && QXBaseImpl::isRunning() && !clientGone_.load() && !sendQueued()) {
            sleepMs(shortSleep);
        }
        return;
    }
    if (ready.result < 0) {
        // The wait is poll(); "select" is the message's historic wording, which log readers know.
        ProcessLogSummary().note(LogSummaryKind::SessionFailed, socket_, 1,
                                 "Error " + std::to_string(ready.result) + " in select.");
        QXBaseImpl::stop();
        sleepMs(shortSleep);
        return;
    }

    if (reading && (ready.readable || ready.failed) && QXBaseImpl::isRunning()) {
        if (!holdReceiveChunk()) {
            ProcessLogSummary().note(
                LogSummaryKind::SessionFailed, socket_, 1,
                "Session " + std::to_string(socket_) + ": no memory to receive into.");
            sleepMs(shortSleep);
            return;
        }
        const long n = SocketReceive(socket_, receiveChunk_, ChunkPool::kChunkSize);
        if (n > 0) {
            receivedAny_ = true;
            pendingOffset_ = 0;
            pendingLength_ = static_cast<std::uint32_t>(n);
            const bool carriedOut = carryOutReceived();
            if (pendingLength_ == 0) {
                releaseReceiveChunk();
            }
            if (!carriedOut || clientEnded_.load()) {
                return;
            }
        } else {
            releaseReceiveChunk();
            // A client that connected, sent nothing and left with its greeting unread (a
            // script checking that the server is up) resets the connection: it left, as one
            // that closes does, and nothing failed.
            const bool leftUnheard = !receivedAny_ && n == -static_cast<long>(ECONNRESET);
            if (n == 0 && !clientGone_.load()) {
                // The end of what the client sends (it closed, or shut its sending side only):
                // its last word, as an exit. A client that closed resets the connection when
                // its answers reach it, and is found gone.
                endAfterAnswers();
                return;
            }
            if (n == 0 || leftUnheard) {
                QXBaseImpl::stop();
                sleepMs(shortSleep);
            } else if (n != kSocketWouldBlock) {
                std::ostringstream text;
                text << "Session " << socket_ << ": READ ERROR " << n << '.';
                ProcessLogSummary().note(LogSummaryKind::ConnectionFailed, socket_, 1, text.str());
                QXBaseImpl::stop();
                sleepMs(shortSleep);
            }
        }
    }

    if (wantWrite && ready.writable && QXBaseImpl::isRunning() && !clientGone_.load() &&
        !sendQueued()) {
        sleepMs(shortSleep);
    }

    if (!reading && ready.readable) {
        inputWaits_ = true;  // looked after by the wait's time from now on, not by the poll
    }
    if (!reading && (ready.readable || ready.failed) && QXBaseImpl::isRunning()) {
        // The client sent more or hung up or failed while its requests wait: the send that
        // follows finds it gone (or fails and ends the session); until then this step must
        // not spin.
        sleepMs(shortSleep);
    }
    if (reading && ready.failed && !ready.readable && QXBaseImpl::isRunning()) {
        ProcessLogSummary().note(LogSummaryKind::ConnectionFailed, socket_, 1,
                                 "Session error " + std::to_string(socket_) + ".");
        sleepMs(shortSleep);
    }
}

void SessionImpl::endingStep(Doorbell& bell, std::uint64_t mark) {
    if (clientGone_.load()) {
        // Nobody takes the answers any more; what the client sent with an effect has been
        // carried out (and handed to its owners) already.
        QXBaseImpl::stop();
        return;
    }
    writeQueue_.moveOverflow();  // ends the session when important data waited too long
    if (!QXBaseImpl::isRunning()) {
        return;
    }
    Clock::time_point at = now();
    if (!lastAnswersQueued_.load()) {
        // Every answer is in once the owners have told the session's last copies handled:
        // they wrote the answers before that, and the dispatcher has handed them over.
        const std::int64_t unhandled =
            subscriber_.commandsUnhandled.load(std::memory_order_acquire);
        if ((unhandled <= 0 && !writeQueue_.overflowing()) || at >= answersDueBy_) {
            if (unhandled > 0) {
                ProcessLogSummary().note(
                    LogSummaryKind::RequestFailed, socket_, 1,
                    "Session " + std::to_string(socket_) + ": its client ended it; " +
                        std::to_string(unhandled) +
                        " of the requests it sent had not been answered after " +
                        std::to_string(kAnswersAwaitedAtEnd.count()) +
                        " s, and it closes without their answers.");
            }
            // From here on nothing more is queued for the client (queuesForClient): what is
            // queued goes out, and the session ends.
            lastAnswersQueued_.store(true);
            lastAnswersLeft_ = writeQueue_.queuedBytes() + writeQueue_.overflowBytes();
            lastAnswersDueBy_ = at + kLastAnswersGrace;
        }
    }
    bool wantWrite = false;
    if (!sendingShut_ && writeQueue_.queuedBytes() > 0) {
        if (!sendQueued()) {
            return;  // stopped, or found its client gone (the next step ends it)
        }
        at = now();
        wantWrite = writeQueue_.queuedBytes() > 0;
    }
    if (lastAnswersQueued_.load()) {
        // The client has kLastAnswersGrace to take some of what is left, each time.
        std::uint64_t left = writeQueue_.queuedBytes() + writeQueue_.overflowBytes();
        if (left == 0 && !sendingShut_) {
            // In order: the client reads everything sent, then the connection's end. The session
            // serves its client no more: its place and its base go back now, as in tearDown, so
            // that a client that sees the end finds it counted no more.
            slot_.release();
            baseCharge_.lowerTo(0);
            SocketShutdownSending(socket_);
            sendingShut_ = true;
            lastAnswersLeft_ = std::numeric_limits<std::uint64_t>::max();
        }
        if (sendingShut_) {
            // What the client still sends is dropped, so that the close finds nothing unread
            // (which would reset the connection and drop what the socket still holds); the
            // session ends once its client has acknowledged everything, or has left.
            char dropped[4096];
            for (int reads = 0; reads < 16; ++reads) {
                const long n = SocketReceive(socket_, dropped, sizeof dropped);
                if (n == kSocketWouldBlock) {
                    break;
                }
                if (n <= 0) {
                    QXBaseImpl::stop();
                    return;
                }
            }
            const long unacknowledged = SocketUnacknowledgedBytes(socket_);
            if (unacknowledged <= 0) {
                QXBaseImpl::stop();
                return;
            }
            left = static_cast<std::uint64_t>(unacknowledged);
        }
        if (left < lastAnswersLeft_) {
            lastAnswersLeft_ = left;
            lastAnswersDueBy_ = at + kLastAnswersGrace;
        }
        if (at >= lastAnswersDueBy_) {
            ProcessLogSummary().note(
                LogSummaryKind::SessionEndedForUnreadAnswers, socket_, 1,
                "Session " + std::to_string(socket_) +
                    ": its client ended it and has taken nothing of its last answers for " +
                    std::to_string(kLastAnswersGrace.count()) + " s; it closes without them.");
            QXBaseImpl::stop();
            return;
        }
    }
    // Waits for the doorbell (answers, the owners' reports, a stop), the socket's room, or the
    // time the answers or the client are waited for. Once the sending side is shut, the
    // client's acknowledgement rings nothing: it is looked for every few milliseconds.
    Clock::time_point wakeAt = lastAnswersQueued_.load() ? lastAnswersDueBy_ : answersDueBy_;
    if (wantWrite) {
        wakeAt = std::min(wakeAt, at + kSendRetry);
    }
    if (sendingShut_) {
        wakeAt = std::min(wakeAt, at + std::chrono::milliseconds(shortSleep));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now());
    const int timeoutMs =
        static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) + 1;
    const bool block = mayBlock() && bell.beginWait(mark);
    SocketPoll(wantWrite || sendingShut_ ? socket_ : kInvalidSocket, sendingShut_, wantWrite,
               block ? timeoutMs : 0, bell.fd());
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    if (block) {
        bell.endWait();
    }
}

}  // namespace impl

Session::Session(exception::ExceptionCarrier& carrier, int clientSocket,
                 std::shared_ptr<const ClientInterfaceFactory> interfaces, bool greeted)
    : QXBase(std::make_shared<impl::SessionImpl>(carrier, clientSocket, std::move(interfaces),
                                                 greeted)) {}

Session::Session(exception::ExceptionCarrier& carrier, int clientSocket,
                 std::shared_ptr<const ClientInterfaceFactory> interfaces,
                 SessionAdmission admission)
    : QXBase(std::make_shared<impl::SessionImpl>(carrier, clientSocket, std::move(interfaces),
                                                 std::move(admission))) {}

std::shared_ptr<impl::SessionImpl> Session::getImpl() const {
    return std::static_pointer_cast<impl::SessionImpl>(worker_);
}

}  // namespace trlab
