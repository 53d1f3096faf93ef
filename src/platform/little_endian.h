// Little-endian fields in byte buffers (the wire formats of the instrument, the USB driver and
// the binary client protocol), read and written right on any host: a plain copy on a
// little-endian host, the bytes reversed on a big-endian one. The copy keeps the accesses free of
// alignment assumptions and compiles to a single load or store.
//
// Ownership: none (functions on the caller's buffers). Thread-safety: as the buffers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace trlab {

static_assert(std::endian::native == std::endian::little ||
                  std::endian::native == std::endian::big,
              "hosts of mixed byte order are not supported");

// The T (an integer or a floating-point value) stored little-endian at `p`.
template <class T>
inline T readLE(const std::uint8_t* p) {
    static_assert(std::is_arithmetic_v<T>, "readLE reads numbers");
    T value;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, p, sizeof(T));
    } else {
        std::uint8_t bytes[sizeof(T)];
        std::reverse_copy(p, p + sizeof(T), bytes);
        std::memcpy(&value, bytes, sizeof(T));
    }
    return value;
}

// Stores `value` little-endian at `p`.
template <class T>
inline void writeLE(std::uint8_t* p, T value) {
    static_assert(std::is_arithmetic_v<T>, "writeLE writes numbers");
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, sizeof(T));
    } else {
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        std::reverse_copy(bytes, bytes + sizeof(T), p);
    }
}

}  // namespace trlab
