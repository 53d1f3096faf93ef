// Clients of the demodulator sample stream for the end-to-end tests and the streaming
// benchmark: they read what a subscribed session receives (binary data messages, or the
// ASCII text block of a path line and one line per sample) and hand out the samples, and
// count lost samples from the gaps between time stamps.
//
// Ownership: a reader borrows its socket. Lifetime: shorter than the socket's.
// Thread-safety: one reader per socket and thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/state/sample_records.h"
#include "e2e_process.h"

namespace trlab::e2e {

inline constexpr double kDeviceClockHz = 210e6;

// Waits up to `wait` for data, then takes everything there is (a reader must keep up with a
// fast stream); false when the peer closed.
inline bool receiveSome(int socket, std::string& into, std::chrono::milliseconds wait) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) {
        return true;
    }
    char buffer[1 << 16];
    for (std::size_t taken = 0; taken < (16u << 20);) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            return true;  // nothing more for now
        }
        into.append(buffer, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
    }
    return true;
}

// A binary session's demodulator samples: data messages (type 15, value type 3); every other
// message is kept whole in `others`.
class BinarySampleReader {
  public:
    explicit BinarySampleReader(int socket) : socket_(socket) {}

    // Appends the samples of the messages that arrived within `wait`; false on close.
    bool read(std::vector<QXDemodSample>& out, std::chrono::milliseconds wait) {
        const bool open = receiveSome(socket_, pending_, wait);
        std::size_t at = 0;
        while (pending_.size() - at >= 12) {
            const std::uint32_t length = le<std::uint32_t>(pending_, at + 4);
            if (length < 12 || pending_.size() - at < length) {
                break;
            }
            if (le<std::uint16_t>(pending_, at) == 15 && length >= 20 &&
                le<std::uint16_t>(pending_, at + 12) == QX_VALUE_TYPE_DEMOD_SAMPLE) {
                const std::size_t data = at + 20 + le<std::uint16_t>(pending_, at + 18);
                for (std::size_t r = data; r + kDemodSampleSize <= at + length;
                     r += kDemodSampleSize) {
                    QXDemodSample s;
                    std::memcpy(&s, pending_.data() + r, sizeof s);
                    out.push_back(s);
                }
            } else {
                others.push_back(pending_.substr(at, length));
            }
            at += length;
        }
        pending_.erase(0, at);
        return open;
    }

    std::vector<std::string> others;

    // Takes the memory of the largest receive now (resident), so that a reader that must keep
    // up with a stream does not grow its buffer, page by page, while the stream starts.
    void reserve(std::size_t bytes) {
        pending_.resize(bytes);
        pending_.clear();
    }

  private:
    int socket_;
    std::string pending_;
};

// An ASCII session's demodulator samples: lines "TS=<s>, X=<x>, Y=<y>, F=<Hz>, Phi=<rad>"
// (time stamps in seconds with 9 decimals, turned back into clock ticks).
class AsciiSampleReader {
  public:
    explicit AsciiSampleReader(int socket) : socket_(socket) {}

    bool read(std::vector<QXDemodSample>& out, std::chrono::milliseconds wait) {
        const bool open = receiveSome(socket_, pending_, wait);
        std::size_t at = 0;
        for (std::size_t end; (end = pending_.find('\n', at)) != std::string::npos; at = end + 1) {
            const char* line = pending_.data() + at;
            const char* stop = pending_.data() + end;
            if (end - at < 3 || std::memcmp(line, "TS=", 3) != 0) {
                continue;
            }
            QXDemodSample s{};
            double seconds = 0;
            const char* p = std::from_chars(line + 3, stop, seconds).ptr;
            s.timeStamp = static_cast<std::uint64_t>(std::llround(seconds * kDeviceClockHz));
            p = field(p, stop, ", X=", s.x);
            p = field(p, stop, ", Y=", s.y);
            p = field(p, stop, ", F=", s.frequency);
            field(p, stop, ", Phi=", s.phase);
            out.push_back(s);
        }
        pending_.erase(0, at);
        return open;
    }

    // As BinarySampleReader::reserve.
    void reserve(std::size_t bytes) {
        pending_.resize(bytes);
        pending_.clear();
    }

  private:
    // Reads the number after `label` at `p`; NaN when the label is not there.
    static const char* field(const char* p, const char* stop, const char* label, double& value) {
        const std::size_t n = std::strlen(label);
        if (static_cast<std::size_t>(stop - p) < n || std::memcmp(p, label, n) != 0) {
            value = NAN;
            return p;
        }
        return std::from_chars(p + n, stop, value).ptr;
    }

    int socket_;
    std::string pending_;
};

// Samples missing between consecutive time stamps `period` ticks apart (ASCII stamps are
// rounded to 1 ns, so a gap counts from 1.5 periods).
inline std::uint64_t lostSamples(const std::vector<QXDemodSample>& samples, std::uint64_t period) {
    std::uint64_t lost = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const std::uint64_t step = samples[i].timeStamp - samples[i - 1].timeStamp;
        if (step * 2 >= period * 3) {
            lost += (step + period / 2) / period - 1;
        }
    }
    return lost;
}

}  // namespace trlab::e2e
