// The registry of data blobs embedded in the program, each checked against its expected MD5
// digest once at registration.
//
// The program embeds one blob, "bitstream": the FPGA configuration image container. Entries
// are static objects that register themselves during static initialisation and live until
// program exit; the registry keeps pointers to them. Users hand a blob's bytes on only when
// the entry is valid.
//
// Ownership: the registry borrows its entries (static objects).
// Thread-safety: registration happens before any thread starts; afterwards the registry is
// only read, without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace trlab {

class EmbeddedBlob {
  public:
    using Digest = std::array<uint8_t, 16>;

    // Registers this entry under `name` (replacing an entry of that name) and checks the
    // MD5 digest of `length` bytes at `offset` in `embeddedData` (of `embeddedSize` bytes)
    // against `digest`. A range outside the embedded data leaves the entry invalid.
    EmbeddedBlob(std::string name, uint32_t offset, uint32_t length, const Digest& digest,
                 const uint8_t* embeddedData, size_t embeddedSize);
    ~EmbeddedBlob();
    EmbeddedBlob(const EmbeddedBlob&) = delete;
    EmbeddedBlob& operator=(const EmbeddedBlob&) = delete;

    const std::string& name() const { return name_; }
    uint32_t offset() const { return offset_; }
    uint32_t length() const { return length_; }
    const Digest& digest() const { return digest_; }
    bool valid() const { return valid_; }
    // The blob's first byte; null when its range lies outside the embedded data.
    const uint8_t* data() const { return data_; }

  private:
    std::string name_;
    uint32_t offset_;
    uint32_t length_;
    Digest digest_;
    bool valid_ = false;
    const uint8_t* data_ = nullptr;
};

// The one program-wide map from blob name to entry, created empty on first use.
std::map<std::string, EmbeddedBlob*>& getEmbeddedBlobRegistry();

// The entry registered under `name`, or null.
EmbeddedBlob* findEmbeddedBlob(const std::string& name);

// The program's FPGA image entry, "bitstream" (always registered).
const EmbeddedBlob& embeddedBitstreamBlob();

// Computes the MD5 digest (RFC 1321) of `length` bytes at `data`.
EmbeddedBlob::Digest md5Digest(const uint8_t* data, size_t length);

}  // namespace trlab
