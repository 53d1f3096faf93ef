// Reads the impedance records (80 bytes each, value type 68) that a binary session subscribed
// to IMPS/n/SAMPLE receives; every other message is skipped.
//
// Ownership: borrows its socket. Lifetime: shorter than the socket's.
// Thread-safety: one reader per socket and thread.
#pragma once

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "demod_stream_client.h"
#include "modules/impedance/impedance_sample.h"
#include "tree/value_record.h"

namespace trlab::e2e {

class ImpedanceSampleReader {
  public:
    explicit ImpedanceSampleReader(int socket) : socket_(socket) {}

    // Appends the records of the messages that arrived within `wait`; false on close. A
    // message whose data is not a whole number of records is counted in `brokenMessages`.
    bool read(std::vector<ImpedanceSample>& out, std::chrono::milliseconds wait) {
        const bool open = receiveSome(socket_, pending_, wait);
        std::size_t at = 0;
        while (pending_.size() - at >= 12) {
            const std::uint32_t length = le<std::uint32_t>(pending_, at + 4);
            if (length < 12 || pending_.size() - at < length) {
                break;
            }
            if (le<std::uint16_t>(pending_, at) == 15 && length >= 20 &&
                le<std::uint16_t>(pending_, at + 12) == QX_VALUE_TYPE_IMPEDANCE_SAMPLE) {
                const std::size_t data = at + 20 + le<std::uint16_t>(pending_, at + 18);
                if ((at + length - data) % sizeof(ImpedanceSample) != 0) {
                    ++brokenMessages;
                }
                for (std::size_t r = data; r + sizeof(ImpedanceSample) <= at + length;
                     r += sizeof(ImpedanceSample)) {
                    ImpedanceSample s;
                    std::memcpy(&s, pending_.data() + r, sizeof s);
                    out.push_back(s);
                }
            }
            at += length;
        }
        pending_.erase(0, at);
        return open;
    }

    int brokenMessages = 0;

  private:
    int socket_;
    std::string pending_;
};

}  // namespace trlab::e2e
