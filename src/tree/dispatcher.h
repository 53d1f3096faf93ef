// The dispatcher: one worker thread that moves everything the devices and the server's own
// nodes produce to the client sessions. Each pass takes at most one value record from every
// tree's output FIFO and, at most every 4 ms, the queued stream data of every buffered
// endpoint; a pass that found no record blocks until one is committed (the writers ring
// DispatcherWake) or, while stream data waits, until its next forwarding time; it converts each
// record or block once per interface type (text for ASCII, binary messages for the binary
// interfaces) and hands the bytes to every subscriber's write function; a stream block becomes
// shared pieces (StreamPiece) that every subscriber of the type queues by reference. A stream
// never waits for a subscriber: each session keeps what it can of it (its write queue's rules).
// Nor does a pass wait for memory: a block's pieces take storage set aside from what the
// memory holds ready (StreamPieceReservation) before the block leaves its buffer, and a block
// that finds too little ready stays there for a later pass while value records go on. A pass
// writes no log line while it holds the trees lock; its lines follow once it has let go.
//
// Ownership: the server root owns the Dispatcher facade among its children; the facade
//   owns its worker through a shared reference.
// Lifetime: the worker runs from the facade's start until it is stopped; its buffers live
//   from construction to destruction.
// Thread-safety: the facade's operations are thread-safe. DispatcherImpl runs on the
//   dispatcher's own thread only: run holds treesLock() for a whole pass (standing back first
//   while a bring-up waits for it) and is the only reader of every output FIFO and stream
//   buffer; while the thread runs, it alone changes the endpoints' subscriber lists, applying
//   the changes sessions post at the start of its passes, a bounded number per pass. A
//   session's write functions never wait for room (server/session/session_write_queue.h), so no client
//   holds up a pass.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "foundations/zeroed_pages.h"
#include "tree/dispatcher_tree.h"
#include "tree/formatters.h"
#include "tree/stream_piece.h"
#include "tree/subscriber.h"
#include "tree/value_record.h"

namespace trlab {

namespace exception {
class ExceptionCarrier;
}

// Clock and sleep of the dispatcher's pass; tests replace them to step time by hand. Without
// a sleep, an idle pass blocks on the dispatcher's doorbell (DispatcherWake) instead of
// sleeping.
struct DispatcherTiming {
    using Clock = std::chrono::system_clock;  // UTC wall clock
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(std::chrono::microseconds)> sleep;  // empty: std::this_thread::sleep_for
};

// Largest stream block the dispatcher assembles or forwards from one endpoint in one pass.
inline constexpr std::uint32_t kDispatcherStreamBlockLimit = 0x200000;
// Output capacity for the binary interfaces: the largest block plus message header, the
// longest path a message can name (u16 length) and a byte array's total count.
inline constexpr std::uint32_t kDispatcherBinaryBufferSize =
    kDispatcherStreamBlockLimit + 20 + 0xFFFF + 4;

namespace impl {

class DispatcherImpl : public QXBaseImpl {
  public:
    DispatcherImpl(std::string name, exception::ExceptionCarrier& carrier,
                   DispatcherTiming timing = {});
    ~DispatcherImpl() override;

    // Runs at time-critical priority, and takes the subscription changes sessions post from
    // now on (tree/subscriptions.h).
    void pre() override;
    // One pass.
    void run() override;
    // Takes posted subscription changes no more: those left are applied here.
    void post() override;

    void convertBurst(Subscriber& subscriber, Endpoint& endpoint, const std::uint8_t* data,
                      std::uint32_t length);
    void accumulateBurst(Subscriber& subscriber, Endpoint& endpoint, const std::uint8_t* data,
                         std::uint32_t length);
    void convertNormal(Subscriber& subscriber, Endpoint& endpoint, const ParamValueHeader& header,
                       const std::uint8_t* value, std::uint32_t length);
    void convertReferenced(Subscriber& subscriber, Endpoint& endpoint,
                           const ParamValueHeader& header, const std::uint8_t* value,
                           std::uint32_t length);

  private:
    static constexpr int kTypes = 4;  // interface types 1 to 3; index 0 unused

    // Reserved when the dispatcher is made and backed only as far as output reaches: no
    // allocation when a stream starts, when the address space may be busy with the sessions'
    // buffers.
    struct OutputBuffer {
        ZeroedPages pages{0};
        std::uint32_t capacity = 0;
        std::uint32_t length = 0;
        std::uint8_t* data() { return pages.data(); }
    };

    void releaseBuffers();
    void pass();
    // The end of the passes on the dispatcher's thread (post, or a pass that failed).
    void stopTakingChanges();
    std::vector<OutputBuffer*> allBuffers();
    void streamStep(Endpoint& endpoint, bool slow);
    // Converts a stream block for interface `type` into burstPieces_[type]: shared pieces of
    // whole messages or lines, each at most StreamPiece::kMostBytes long.
    void convertPieces(std::int32_t type, Endpoint& endpoint, const std::uint8_t* data,
                       std::uint32_t length);
    // The same for a block that cannot be cut: one piece of its converted length.
    void convertWhole(std::int32_t type, Endpoint& endpoint, const std::uint8_t* data,
                      std::uint32_t length);
    // A piece with room for `capacity` bytes, its storage from the reservation while it holds
    // some; empty (and logged) when there is no memory.
    StreamPieceRef newPiece(std::uint32_t capacity);
    // The pieces of a whole chunk the stream step converts `length` bytes of the endpoint's
    // block into, for all its subscribers' interface types, at most; and for one type.
    std::size_t piecesFor(const Endpoint& endpoint, std::uint32_t length) const;
    std::size_t piecesOf(std::int32_t type, const Endpoint& endpoint, std::uint32_t length) const;
    // Notes how long the text lines of a piece of `records` records came (`written` bytes).
    void learnTextLines(const Endpoint& endpoint, std::uint32_t written, std::uint32_t records);
    // Counts a conversion or delivery that failed in the log summary; its line, when one is
    // due, is written once the trees lock is let go (the pass's Deferral).
    static void noteError(const char* text);
    // The piece, or a copy of its own size when it holds less than half a chunk.
    StreamPieceRef shrunk(StreamPieceRef piece);
    bool valueStep(DispatcherTree& tree);
    void route(Endpoint& endpoint, const ParamValueHeader& header, const std::uint8_t* value,
               std::uint32_t length);
    // An owner's report that it handled `count` command copies of `requester`, behind their
    // answers (tree/commands_handled.h): lowers the requester's count and tells its session.
    void commandsHandled(std::uint16_t requester, std::uint32_t count);
    void write(Subscriber& subscriber, const OutputBuffer& buffer, std::int32_t kind);
    void sleepFor(std::chrono::microseconds duration);
    // The wait of a pass that found no value record: on the doorbell (DispatcherWake), and
    // while stream data waits at most until its next forwarding time. With a test's sleep
    // in the timing, that sleep of 1 ms instead.
    void idleWait(std::uint64_t mark, bool streamWaits);

    DispatcherTiming timing_;
    std::optional<DispatcherTiming::Clock::time_point> lastForward_;
    std::optional<DispatcherTiming::Clock::time_point> lastSlow_;
    DispatcherTiming::Clock::time_point now_{};
    std::array<bool, kTypes> normalConverted_{};
    std::array<bool, kTypes> burstConverted_{};
    OutputBuffer streamBuffer_;
    OutputBuffer referencedBuffer_;
    std::array<OutputBuffer, kTypes> normalBuffers_;
    std::array<OutputBuffer, kTypes> burstBuffers_;
    // The current stream block converted for each interface type, shared by its subscribers.
    std::array<std::vector<StreamPieceRef>, kTypes> burstPieces_;
    // The storage of the current stream block's pieces, set aside before it was taken.
    StreamPieceReservation reservation_;
    // Before any text of a value type was seen: its lines guessed at this many bytes per byte
    // of a record.
    static constexpr std::uint64_t kFirstTextGuess = 4;
    // The longest text seen per record, by value type (QX_VALUE_TYPE_*), in bytes.
    std::array<std::uint32_t, 128> textBytesPerRecord_{};
    std::array<SingleFormatter, kTypes> singleFormatters_{};
    std::array<BlockFormatter, kTypes> blockFormatters_{};
    std::uint64_t passCount_ = 0;
    bool takingChanges_ = false;  // between pre and the end of the passes
    // Other clients' subscription changes take at most a quarter of the passes' time: a pass
    // applies them from this time on (the time the last application ended plus three times
    // what it took), so clients that subscribe and leave non-stop wait for their turn rather
    // than take the time-critical thread from the streams of the others.
    std::optional<DispatcherTiming::Clock::time_point> changesFrom_;
    std::optional<DispatcherTiming::Clock::time_point> lastChangesEnd_;
};

}  // namespace impl

class Dispatcher : public QXBase {
  public:
    explicit Dispatcher(exception::ExceptionCarrier& carrier, DispatcherTiming timing = {});
    ~Dispatcher() override;

    void pre() override;
    void run() override;
};

}  // namespace trlab
