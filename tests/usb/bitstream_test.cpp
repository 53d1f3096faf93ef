/*
 * Feeds hand-built bitstream containers to Bitstream::configure and checks the stored image on
 * success and the exact message on failure. The helpers append one section each, a whole container
 * is joined from them, and another helper turns a failed configure into its message, so that a
 * table of bad inputs can be compared in one loop. The later tests look up the embedded blob by
 * name, configure a Bitstream from it, and check which blob the registry returns and when a blob
 * counts as valid.
 */
#include "usb/bitstream.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <string>

#include "foundations/qx_exception.h"
#include "firmware/embedded_bitstream.h"
#include "usb/embedded_blob.h"

namespace trlab {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the key, the length as two bytes with the high one first, then the characters. The
// length counts the NUL: "3sd3400" is written as 'b', 0, 8 and eight bytes. With `nul` false both
// the NUL and its count are left out.
void text(Bytes& out, char key, const std::string& t, bool nul = true) {
    const size_t n = t.size() + (nul ? 1 : 0);
    out.push_back(static_cast<uint8_t>(key));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), t.begin(), t.end());
    if (nul) {
        out.push_back(0);
    }
}

// `announced` is written high byte first and is independent of bytes.size(), so that a test can
// announce more bytes than follow.
void image(Bytes& out, const Bytes& bytes, uint32_t announced) {
    out.push_back('e');
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(announced >> shift));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The preamble is 13 bytes long, so the key of the 'a' section is at index 13; the NUL case below
// relies on that offset.
Bytes container(const std::string& part, const Bytes& img = {0x01, 0x12, 0x0F}) {
    Bytes out = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    text(out, 'a', "design.ncd;UserID=0xFFFFFFFF");
    text(out, 'b', part);
    text(out, 'c', "2026/01/15");
    text(out, 'd', "12:00:00");
    image(out, img, static_cast<uint32_t>(img.size()));
    return out;
}

// Returns "" when configure succeeds, which matches no expected message and so fails the
// comparison. The object starts without an image, hence a failed configure must leave it invalid
// and empty.
std::string failure(const Bytes& data, int32_t fpgaType) {
    Bitstream b(false, fpgaType);
    try {
        b.configure(data.data(), static_cast<uint32_t>(data.size()));
    } catch (const QXBitstreamException& e) {
        EXPECT_FALSE(b.valid());
        EXPECT_TRUE(b.image().empty());
        return e.what();
    }
    return "";
}

TEST(Bitstream, ConfiguresAndReversesEveryImageByte) {
    Bitstream b(false, 2);
    const Bytes data = container("3sd3400acs484");
    b.configure(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_TRUE(b.valid());
    // Bit order is mirrored within each byte, the byte order stays: 0x12 is 00010010 and becomes
    // 01001000, which is 0x48.
    EXPECT_EQ(b.image(), (Bytes{0x80, 0x48, 0xF0}));
}

TEST(Bitstream, MalformedContainersFailWithTheirReason) {
    struct Case {
        const char* name;
        Bytes data;
        int32_t fpgaType;
        const char* detail;
    };
    Bytes longPart;
    text(longPart, 'b', "3sd3400acs484xyz");  // 17 bytes with the NUL
    image(longPart, {1}, 1);
    Bytes nulInside = container("3sd3400acs484");
    // 13 bytes of preamble, 3 of key and length, then 5 characters: this overwrites the 'n' of
    // "design" while the announced length stays the same.
    nulInside[13 + 3 + 5] = 0;  // inside the 'a' text
    Bytes noNul;
    text(noNul, 'b', "3sd3400acs484", false);
    image(noNul, {1}, 1);
    Bytes longImage;
    text(longImage, 'b', "3sd3400");
    image(longImage, {1, 2, 3}, 4);  // one byte more than there is
    Bytes cutLength = {'b', 0x00};   // length field cut off by the end
    Bytes noImage;
    text(noImage, 'b', "3sd3400");

    // Apart from the empty one, the inputs that don't come from container() start directly at a
    // section key, so each reaches its error without a preamble.
    const std::vector<Case> cases = {
        {"empty", {}, 2, "Partstring or image not found."},
        {"part too long", longPart, 2, "Illegal part string detected. (too long)"},
        {"NUL inside", nulInside, 2, "Wrong position of terminating character."},
        {"image too long", longImage, 2, "Illegal length value due to a bad file format."},
        {"cut length field", cutLength, 2, "Illegal length value due to a bad file format."},
        {"no image", noImage, 2, "Partstring or image not found."},
        {"wrong FPGA type", container("3sd1800abc"), 2, "FPGA type is invalid."},
        {"unknown part", container("xc6slx45"), 2, "FPGA type is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.data, c.fpgaType), std::string("Illegal bitstream. ") + c.detail);
    }
    // A text without any NUL passes; the part search stays within its own bytes.
    Bitstream b(false, 2);
    b.configure(noNul.data(), static_cast<uint32_t>(noNul.size()));
    EXPECT_TRUE(b.valid());
}

TEST(Bitstream, PartTableMatchesTypeOne) {
    // Type 1 accepts the 3sd1800 part that the table above expects type 2 to refuse.
    Bitstream b(false, 1);
    const Bytes data = container("3sd1800abc");
    b.configure(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_TRUE(b.valid());
}

TEST(Bitstream, NullDataWithLengthFailsCleanly) {
    Bitstream b(false, 2);
    try {
        // The length is that of the embedded blob, so a parser that trusted it would read through
        // the null pointer.
        b.configure(nullptr, 1464907);
        FAIL() << "no exception";
    } catch (const QXBitstreamException& e) {
        EXPECT_STREQ(e.what(), "Illegal bitstream. Partstring or image not found.");
        // get_error_info returns a pointer to the stored value, here itself a `const char*`, and
        // null when the exception carries no such info; hence the assertion before it is
        // dereferenced.
        const char* const* where = boost::get_error_info<boost::throw_function>(e);
        ASSERT_NE(where, nullptr);
        EXPECT_NE(std::string(*where).find("Bitstream::configure"), std::string::npos);
    }
}

TEST(Bitstream, FailureKeepsThePreviousImage) {
    // Starts out valid with four zero bytes. The refused container must change neither, so
    // configure may replace the image only once its checks have passed.
    Bitstream b(true, 0, Bytes(4, 0));
    const Bytes bad = container("3sd3400");
    EXPECT_THROW(b.configure(bad.data(), static_cast<uint32_t>(bad.size())), QXBitstreamException);
    EXPECT_TRUE(b.valid());
    EXPECT_EQ(b.image(), Bytes(4, 0));
}

TEST(EmbeddedBlob, BitstreamIsRegisteredValidAndConfigures) {
    const EmbeddedBlob* blob = findEmbeddedBlob("bitstream");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob, &embeddedBitstreamBlob());
    EXPECT_EQ(blob->offset(), 0u);
    EXPECT_EQ(blob->length(), 1464907u);
    EXPECT_TRUE(blob->valid());
    EXPECT_EQ(blob->digest(), embeddedBitstreamDigest());

    Bitstream b(false, 2);
    b.configure(blob->data(), blob->length());
    // 119 bytes less than the blob, since the container around the image is not stored.
    ASSERT_EQ(b.image().size(), 1464788u);
    const uint8_t* raw = blob->data() + kEmbeddedBitstreamImageOffset;
    // Samples both ends and two places between; a wrong image offset or a missing reversal would
    // show here.
    for (size_t i : {size_t{0}, size_t{1}, size_t{1000}, b.image().size() - 1}) {
        EXPECT_EQ(b.image()[i], Bitstream::reverseBits(raw[i]));
    }
}

TEST(EmbeddedBlob, RegistryKeepsTheLaterEntryAndChecksDigests) {
    const Bytes data = {1, 2, 3, 4};
    const EmbeddedBlob::Digest right = md5Digest(data.data(), data.size());
    EmbeddedBlob::Digest wrong = right;
    wrong[0] ^= 1;
    {
        EmbeddedBlob first("test-blob", 0, 4, wrong, data.data(), data.size());
        EXPECT_FALSE(first.valid());
        // Covers bytes 1 to 3 of the data, so its digest is taken over {2, 3, 4}. It takes the
        // name over although `first` still exists.
        EmbeddedBlob second("test-blob", 1, 3, md5Digest(data.data() + 1, 3), data.data(),
                            data.size());
        EXPECT_TRUE(second.valid());
        EXPECT_EQ(findEmbeddedBlob("test-blob"), &second);
        // Offset 2 plus length 4 ends at 6, past the 4 bytes given, so the blob is invalid and
        // hands out no pointer.
        EmbeddedBlob outside("test-outside", 2, 4, right, data.data(), data.size());
        EXPECT_FALSE(outside.valid());
        EXPECT_EQ(outside.data(), nullptr);
    }
    // Both holders of the name are destroyed at the end of the block, and neither may stay behind
    // in the registry as a dangling entry.
    EXPECT_EQ(findEmbeddedBlob("test-blob"), nullptr);
    EXPECT_EQ(findEmbeddedBlob("nothing"), nullptr);
}

TEST(EmbeddedBlob, Md5MatchesRfc1321) {
    const std::string abc = "abc";
    const EmbeddedBlob::Digest d =
        md5Digest(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
    const EmbeddedBlob::Digest expected = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(d, expected);
}

}  // namespace
}  // namespace trlab
