// The queue behind STATUS/ECHOWRITE: the values clients wrote for the echo test, oldest
// first, of which at most the oldest is in flight to the device at a time.
//
// The queue never grows past kLimit entries at rest: a write while the oldest value is still
// unsent and the queue is full is refused, so a client that floods ECHOWRITE cannot make the
// server's memory grow; a write while the oldest value is in flight gives that value up as
// lost instead, so a lost echo never stalls the test for good.
//
// Ownership: held by the ECHOWRITE endpoint node as its customisation; destroyed with it.
// Lifetime: from the build of the device's STATUS group to the removal of its nodes.
// Thread-safety: none; touched only by the echo pair's callbacks on the device's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "device/state/ep_node.h"

namespace trlab {

struct EchoEntry {
    std::uint32_t value = 0;
    bool pending = false;  // written to the device, echo awaited
};

class NodeCustomizationEchoWrite : public NodeCustomizationBase {
  public:
    static constexpr std::size_t kLimit = 20;

    ~NodeCustomizationEchoWrite() override;

    // Appends a value. With the oldest value in flight and the queue then over the limit,
    // that value is dropped as lost (warning). False, with nothing queued, when the queue is
    // full and its oldest value has not been sent yet (warning).
    bool queueEcho(std::uint32_t value);
    // Hands out the oldest value for sending and marks it in flight; false when the queue is
    // empty or its oldest value is already in flight.
    bool takeNextEcho(std::uint32_t* out);
    // Takes a delivered echo: removes the value in flight, with a warning when the echo does
    // not match it. True when values remain to be sent.
    bool matchEcho(std::uint32_t value);

    std::size_t size() const { return queue_.size(); }

  private:
    std::deque<EchoEntry> queue_;
};

}  // namespace trlab
