/*
 * Checks the embedded bitstream container in memory: its size and header fields first, then an MD5
 * over all its bytes against the stored digest.
 */
#include "firmware/embedded_bitstream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace trlab {
namespace {

TEST(EmbeddedBitstream, ContainerHasTheFixedLayoutAndItsDigest) {
    const uint8_t* d = embeddedBitstreamData();
    ASSERT_EQ(embeddedBitstreamSize(), 1464907u);
    // Field 'b' holds the part with its NUL; field 'e' announces the image length.
    const uint8_t* b = static_cast<const uint8_t*>(std::memchr(d + 13, 'b', 100));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[1] * 256 + b[2], 14);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 3), "3sd3400acs484");
    // The key byte and a four-byte length sit directly before the image, hence 5 back.
    const uint8_t* e = d + kEmbeddedBitstreamImageOffset - 5;
    EXPECT_EQ(e[0], 'e');
    // Big-endian: 00 16 59 D4 gives 1464788, 119 bytes less than the container.
    EXPECT_EQ(static_cast<uint32_t>(e[1]) << 24 | e[2] << 16 | e[3] << 8 | e[4], 1464788u);
    EXPECT_EQ(d[0], 0x00);
    EXPECT_EQ(d[1], 0x09);
    EXPECT_EQ(d[13], 'a');
    // With 55 bytes of text, the next field starts at 13 + 3 + 55 = 71.
    EXPECT_EQ(d[14] * 256 + d[15], 55);

    unsigned char md5[16];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(d, embeddedBitstreamSize(), md5, &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(0, std::memcmp(md5, embeddedBitstreamDigest().data(), 16));
}

}  // namespace
}  // namespace trlab
