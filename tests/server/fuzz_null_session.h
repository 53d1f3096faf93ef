// A session for the fuzz targets: takes every write and switch request and drops them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "server/client_interface.h"
#include "tree/subscriber.h"

namespace trlab::fuzz {

class NullSession : public SessionActionsInterface {
  public:
    int getInterfaceType() override { return 1; }
    void setInterface(int, bool) override {}
    void stop() override {}
    void write(const std::uint8_t*, std::uint32_t length, int) override { written += length; }
    Subscriber* getSubscriber() override { return &subscriber; }

    Subscriber subscriber;
    std::size_t written = 0;
};

// Cuts the input into receive blocks: the first byte chooses the block size (1..256), so
// the fuzzer explores lines and messages split at every place.
template <class Feed>
void feedInBlocks(const std::uint8_t* data, std::size_t size, Feed feed) {
    if (size == 0) {
        return;
    }
    const std::size_t block = static_cast<std::size_t>(data[0]) + 1;
    for (std::size_t pos = 1; pos < size; pos += block) {
        feed(data + pos, std::min(block, size - pos));
    }
}

}  // namespace trlab::fuzz
