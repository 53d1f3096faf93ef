// The plain part of a simulated instrument's register space: what is written is kept and read
// back; what was never written reads as 0. Sparse, word-addressed.
//
// Ownership: value type. Thread-safety: none; used under its instrument's lock.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

namespace trlab {

class SimRegisterStore {
  public:
    void write(uint32_t address, std::span<const uint8_t> data);
    void read(uint32_t address, std::span<uint8_t> out) const;
    uint32_t word(uint32_t address) const;
    void setWord(uint32_t address, uint32_t value);
    void clear() { words_.clear(); }

  private:
    std::unordered_map<uint32_t, uint32_t> words_;  // by address with bits 0-1 cleared
};

}  // namespace trlab
