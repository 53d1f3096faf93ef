// One client session per accepted TCP connection, run on a thread lent by the session threads'
// pool from its start to its destruction. Each step it carries out a requested interface switch,
// hands what its client sent to the interface (while the session may carry out more requests),
// and sends what is queued; with nothing to do it blocks on the socket and its doorbell. It
// charges its base, its receive chunk and what it queues to the sessions' memory budget. How it
// waits for room, drops unfinished requests, serves a client that has gone and tears itself
// down: docs/design.md, "A session".
//
// Ownership: the session threads hold the facade as a child until its run has ended, then let
//   go of it on the thread that ran it; the facade owns the worker, the worker owns the client
//   socket, the write FIFO and the interface object, and shares the interfaces' factory.
// Lifetime: from the accepted connection until its run has ended (the client closed or
//   failed, the session failed, or the server stopped it); its subscriber record leaves the
//   dispatcher before that (or, for a session never run, never joins it), so destroying the
//   worker waits for no lock others hold.
// Thread-safety: write, tryWrite, writePiece, setInterface, stop and getSubscriber may be
//   called from any thread; the interface object, the receive side and stopping() belong to
//   the thread that runs the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "platform/doorbell.h"
#include "server/memory/session_memory_budget.h"
#include "server/session/client_interface.h"
#include "server/session/peer_check_schedule.h"
#include "server/session/session_capacity.h"
#include "server/session/session_write_queue.h"
#include "tree/subscriber.h"

namespace trlab {

// What a session holds however little it does: its own state and its thread's stack (about
// 24 KiB measured, with room for a small request on its way in).
inline constexpr std::uint64_t kSessionBaseCharge = 32u << 10;
// How long an unfinished request is kept while none of its bytes arrive.
inline constexpr std::chrono::seconds kUnfinishedRequestTimeout{10};
// How often a session tries to send what waits while its socket does not report room: well
// within the time after which a client that takes nothing may be ended for memory.
inline constexpr std::chrono::milliseconds kSendRetry{250};
// How often a session whose request or answer waits for room (docs/design.md) looks again
// when nothing wakes it: memory other sessions give back rings no doorbell.
inline constexpr std::chrono::milliseconds kAwaitRoomRetry{50};
// How long a session carrying out a run of requests goes without sending what they queued:
// far within the time after which a client that takes nothing may be ended for memory.
inline constexpr std::chrono::milliseconds kSendBetweenRequests{20};
// How long a session its client ends (exit, or the end of what the client sends) waits for the
// answers to the requests it carried out, those of instruments among them: the time
// docs/clients.md tells a client to allow for an answer. An instrument that has not handled a
// request by then (it went away before it took it, or is held up) holds the session no longer;
// a request its node never answers is handled all the same (tree/commands_handled.h).
inline constexpr std::chrono::seconds kAnswersAwaitedAtEnd{5};
// How long such a session then waits while its client takes nothing of its last answers, as
// important data waits for room (sessionWriteGraceTime), before it closes without them.
inline constexpr std::chrono::seconds kLastAnswersGrace{10};

// What the listener took for a client it admitted: its place among the sessions served (the
// cap) and its base in the sessions' memory, and whether it has greeted the client. The session
// holds the slot and the base while it runs and gives both back as its run ends, before its
// teardown waits for anything (tearDown).
struct SessionAdmission {
    SessionSlots::Slot slot;
    SessionMemoryCharge base{SessionMemory(), SessionMemoryCharge::Kind::Fixed};
    bool greeted = false;
};

namespace impl {

class SessionImpl : public QXBaseImpl,
                    public SessionActionsInterface,
                    private SessionWriteEnvironment {
  public:
    // Takes ownership of the connected client socket; makes its interfaces with `interfaces`.
    // `greeted`: the client has had its greeting already (from the listener), so the first
    // ASCII interface does not write it.
    SessionImpl(exception::ExceptionCarrier& carrier, int clientSocket,
                std::shared_ptr<const ClientInterfaceFactory> interfaces, bool greeted = false);
    // The same for a client the listener admitted: the session takes over its slot and base
    // (a base charged there is not charged again).
    SessionImpl(exception::ExceptionCarrier& carrier, int clientSocket,
                std::shared_ptr<const ClientInterfaceFactory> interfaces,
                SessionAdmission admission);
    ~SessionImpl() override;

    // Registers the subscriber record; the session's thread, before its first step.
    void pre() override;
    // One step; a failure that ends the session tears it down before it leaves the thread.
    void run() override;
    // Tears the session down; the session's thread, after its last step.
    void post() override;

    // SessionActionsInterface.
    int getInterfaceType() override { return currentType_.load(); }
    void setInterface(int type, bool unthrottled) override;
    void stop() override { QXBaseImpl::stop(); }
    // Reads and carries out nothing more of what the client sent; the session ends once every
    // answer to what it carried out has gone to the client (or kAnswersAwaitedAtEnd and
    // kLastAnswersGrace have passed), closing the connection in order.
    void endAfterAnswers() override;
    void write(const std::uint8_t* data, std::uint32_t length, int priority) override;
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) override;
    Subscriber* getSubscriber() override { return &subscriber_; }
    // True once the session was asked to stop or its client ended it (endAfterAnswers). A
    // look that finds the client gone marks it so (clientGone) without stopping the session.
    bool stopping() override;
    // Set on the session's thread, read from any.
    bool clientGone() override { return clientGone_.load(); }
    // Moves what waits in the overflow and sends what is queued, without waiting for the
    // socket; nothing once the client has gone or the session ends.
    void sendMeanwhile() override;
    // SessionWriteQueue::awaitRequestRoom, then sends what is queued if it has not gone out
    // for kSendBetweenRequests; on the session's thread.
    void awaitRequestRoom() override;

    // Drops the current interface (running its exit step) and makes the one of `type`.
    void selectIFace(int type);
    void destroyIFace();
    // Drops the current interface and drives `made` as the interface of `type` from now on,
    // as selectIFace does with the one it makes; before the session's thread starts (tests).
    void useInterface(int type, ClientInterface made);
    // Stops the session, waits for its thread to end (it tears the session down on its way
    // out) and tears down what is left (a thread never started); idempotent, any thread.
    void close();
    // Sends what is queued up to the write FIFO's end, as far as the socket takes it; false
    // (and the session stopped) on a send failure. On the session's thread only.
    bool sendQueued();
    // Hands what was received and not yet carried out to the interface, as far as the
    // session may read requests; false when a failure in the interface ended the session.
    bool carryOutReceived();
    // When the interface's unfinished request times out, or nothing; drops it (and logs)
    // once it has. `reading`: whether the session reads its client now.
    std::optional<Clock::time_point> unfinishedRequestDeadline(bool reading);

    int socketValue() override { return socket_; }
    // Queues a stream piece for the client (SessionWriteQueue::writePiece); any thread.
    void writePiece(const StreamPieceRef& piece);
    // Bytes queued for the client.
    std::uint64_t queuedBytes() { return writeQueue_.queuedBytes(); }
    // How often the session's thread has come out of a wait on its socket or doorbell: a
    // session with nothing to do sleeps, it does not spin (tests look). Any thread.
    std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
    // Owners reported command copies of this session handled (the dispatcher's thread): a
    // session its client ended looks whether its answers are all in.
    void commandsHandled();

  private:
    // What run() does each step.
    void step();
    // A step of a session its client ended (endAfterAnswers): waits for the answers to come in,
    // then for the client to take them, then closes its sending side and ends once the client
    // has acknowledged all or left.
    void endingStep(Doorbell& bell, std::uint64_t mark);
    // Drops what is queued, leaves the sessions' registry, closes the socket, drops the
    // interface and the receive chunk, then removes the subscriber record (waiting for the
    // trees lock); idempotent. On the session's thread, or once it has ended.
    void tearDown();
    // tearDown for the session's thread on its way out: a failure is logged, not thrown.
    void tearDownOnOwnThread() noexcept;

    // SessionWriteEnvironment. queuesForClient: the session's thread runs (it was not asked
    // to stop and did not fail) and its client has not gone. QXBaseImpl::isRunning is the
    // thread's own state: it stays true while a session whose client has gone carries out
    // the requests with an effect.
    bool queuesForClient() override;
    void requestStop() override { QXBaseImpl::stop(); }
    Clock::time_point now() override { return Clock::now(); }
    void wake() override;
    // Sends what is queued and waits for the socket to take more, the doorbell or
    // kAwaitRoomRetry, whichever comes first.
    void awaitRoom() override;
    // What the socket holds that the client's side has not acknowledged.
    std::optional<std::uint64_t> unacknowledgedBytes() override;

    // Takes the chunk to receive into, unless it is held already; false when there is no
    // memory for one. Gives it back once nothing received waits to be carried out.
    bool holdReceiveChunk();
    void releaseReceiveChunk();

    SessionMemoryCharge baseCharge_{SessionMemory(), SessionMemoryCharge::Kind::Fixed};
    SessionSlots::Slot slot_;  // given back with the base as the run ends
    SessionMemoryCharge receiveCharge_{SessionMemory(), SessionMemoryCharge::Kind::Receiving};
    Subscriber subscriber_;
    bool subscribed_ = false;  // the record is in the dispatcher's lists (pre to tearDown)
    bool greeted_;             // the first ASCII interface writes no greeting (its thread's)
    SessionWriteQueue writeQueue_;
    int socket_;
    unsigned socketOptionsFailed_ = 0;  // SocketSetSessionOptions' failures, logged in pre
    // The chunk received into (null: none held), and what was received and not yet handed
    // to the interface; the session's thread's own.
    unsigned char* receiveChunk_ = nullptr;
    std::uint32_t pendingOffset_ = 0;
    std::uint32_t pendingLength_ = 0;
    bool receivedAny_ = false;  // the client has sent something (else a reset is a probe leaving)
    bool inputWaits_ = false;   // requests of the client wait for room in the socket
    Clock::time_point lastInputAt_{};  // when the interface last finished with bytes received
    // When sendMeanwhile last ran.
    Clock::time_point lastSentMeanwhile_{};
    // The session's thread while it carries out its client's requests (what it writes then
    // are answers: SessionWriteQueue::writeAnswer); none otherwise. Read by every writer.
    std::atomic<std::thread::id> answering_{};
    PeerCheckSchedule peerCheck_{Clock::now()};
    std::atomic<bool> clientGone_{false};
    std::atomic<std::uint64_t> wakeups_{0};
    // Set by endAfterAnswers on the session's thread; read by the dispatcher's (commandsHandled).
    std::atomic<bool> clientEnded_{false};
    // Set once the answers are in (or awaited long enough): nothing more is queued for the
    // client (queuesForClient), what is queued goes out. Read by every writer.
    std::atomic<bool> lastAnswersQueued_{false};
    // The session's thread's, while its client ends it: until when answers are awaited, until
    // when the client may take nothing of what is left, and whether the sending side is shut.
    Clock::time_point answersDueBy_{};
    Clock::time_point lastAnswersDueBy_{};
    std::uint64_t lastAnswersLeft_ = 0;
    bool sendingShut_ = false;
    std::atomic<int> currentType_{QX_INTERFACE_NONE};
    std::atomic<int> requestedType_{QX_INTERFACE_ASCII};
    const std::shared_ptr<const ClientInterfaceFactory> interfaces_;
    ClientInterface interface_;
};

}  // namespace impl

// The session's write function in its subscriber record: writes through the session given
// as context and returns 0.
int sessionWriteFunction(const std::uint8_t* data, std::uint32_t length, void* context,
                         std::int32_t priority);
// The session's stream function in its subscriber record (SubscriberWritePieceFunc).
void sessionWritePieceFunction(const StreamPieceRef& piece, void* context);
// The session's function for owners' reports of its commands handled (Subscriber).
void sessionCommandsHandledFunction(void* context);

// Gives every live session a distinct subscriber id (never 0 or kNoRequester).
std::uint16_t SessionAllocateId();
void SessionReleaseId(std::uint16_t id);

class Session : public QXBase {
  public:
    Session(exception::ExceptionCarrier& carrier, int clientSocket,
            std::shared_ptr<const ClientInterfaceFactory> interfaces, bool greeted = false);
    Session(exception::ExceptionCarrier& carrier, int clientSocket,
            std::shared_ptr<const ClientInterfaceFactory> interfaces, SessionAdmission admission);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    std::shared_ptr<impl::SessionImpl> getImpl() const;
};

}  // namespace trlab
