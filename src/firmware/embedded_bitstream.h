// The FPGA configuration image that the server carries and uploads to its instruments.
//
// The container (a .bit file: preamble, fields 'a' to 'd' and the image field 'e') is
// generated at build time with deterministic content and linked into the program; there is
// no real image for the simulated instruments. Its expected MD5 digest is computed by the
// generator and compiled in beside it.
//
// Ownership: static data, valid for the whole run.
// Thread-safety: read-only, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trlab {

// Size of the whole container and the place of the configuration image inside it.
constexpr size_t kEmbeddedBitstreamSize = 1464907;
constexpr size_t kEmbeddedBitstreamImageOffset = 119;
constexpr size_t kEmbeddedBitstreamImageSize = 1464788;
// The part text of field 'b', without its terminating NUL.
constexpr const char* kEmbeddedBitstreamPart = "3sd3400acs484";

// First byte of the container.
const uint8_t* embeddedBitstreamData();
// kEmbeddedBitstreamSize.
size_t embeddedBitstreamSize();
// The expected MD5 digest of the whole container.
const std::array<uint8_t, 16>& embeddedBitstreamDigest();

}  // namespace trlab
