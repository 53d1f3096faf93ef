// The dispatcher: one worker thread that moves everything the devices and the server's own
// nodes produce to the client sessions. Each pass takes at most one value record from every
// tree's output FIFO and, at most every 4 ms, the queued stream data of every buffered
// endpoint; a pass that found no record blocks until one is committed (the writers ring
// DispatcherWake) or, while stream data waits, until its next forwarding time; it converts each
// record or block once per interface type (text for ASCII, binary messages for the binary
// interfaces) and hands the bytes to every subscriber's write function. A stream's data waits
// in its buffer while a subscriber that reads has no room for it (see waitsForSubscriber), so
// that a client that reads loses nothing when it or its session was held up for a while.
//
// Ownership: the server root owns the Dispatcher facade among its children; the facade
//   owns its worker through a shared reference.
// Lifetime: the worker runs from the facade's start until it is stopped; its buffers live
//   from construction to destruction.
// Thread-safety: the facade's operations are thread-safe. DispatcherImpl runs on the
//   dispatcher's own thread only: run holds treesLock() for a whole pass and is the only
//   reader of every output FIFO and stream buffer. A session's write function never waits
//   for room (server/session_write_queue.h), so no client holds up a pass.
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
// A stream's data waits for a subscriber that reads but has no room (Subscriber::asksStreamWait)
// only while that subscriber keeps up on average, and only while the stream's buffer is less
// full than kStreamWaitLimit. Each subscriber of a stream has a wait credit of
// kStreamWaitCredit: the time the stream waits for it is taken from the credit, and the
// time it keeps up (asks for no wait) gives it back at kStreamWaitRefill of that time. A
// subscriber whose credit has run out reads slower than the stream: it is not waited for again
// until its credit is whole again, and meanwhile loses the blocks it has no room for. So a
// client held up for a while (a busy computer) loses nothing, and one that reads too slowly
// costs the others neither data nor more than its credit of delay. The limit leaves the device
// loop room to read on (it reads only while a stream buffer has room for a whole pass), so that
// the instrument's answers never wait behind a stream that waits for a client.
inline constexpr double kStreamWaitLimit = 0.875;
inline constexpr std::chrono::milliseconds kStreamWaitCredit{1000};
inline constexpr double kStreamWaitRefill = 0.25;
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

    // Runs at time-critical priority.
    void pre() override;
    // One pass.
    void run() override;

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
    std::vector<OutputBuffer*> allBuffers();
    // Converts a stream block for the endpoint's ASCII subscribers and writes it to each,
    // in pieces of whole lines that fit the text buffer.
    void convertTextPieces(Endpoint& endpoint, const std::uint8_t* data, std::uint32_t length);
    void streamStep(Endpoint& endpoint, bool slow);
    // Whether the endpoint's stream data waits for a subscriber that reads but has no room and
    // keeps up on average; settles every subscriber's wait credit for the time since the
    // endpoint's last look.
    bool waitsForSubscriber(Endpoint& endpoint, BufferFifoBase& stream);
    bool valueStep(DispatcherTree& tree);
    void route(Endpoint& endpoint, const ParamValueHeader& header, const std::uint8_t* value,
               std::uint32_t length);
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
    std::array<SingleFormatter, kTypes> singleFormatters_{};
    std::array<BlockFormatter, kTypes> blockFormatters_{};
    std::uint64_t passCount_ = 0;
    // Where waitsForSubscriber settles an endpoint's accounts; swapped with them, so that a
    // pass does not allocate once the subscriptions stand.
    std::vector<Endpoint::WaitAccount> waitAccountScratch_;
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
