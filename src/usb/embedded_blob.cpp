/*
 * Checks data embedded in the program against an expected MD5 digest and makes it findable by
 * name. Constructing an entry puts it into one shared map, and destroying it takes it out again. A
 * lookup also returns entries that failed the check, so callers must ask valid() before using the
 * bytes.
 */
#include "usb/embedded_blob.h"

#include <openssl/evp.h>

#include <memory>

#include "firmware/embedded_bitstream.h"

namespace trlab {

// A failure inside OpenSSL yields the all-zero digest, not an error. With length 0 the update is
// skipped, so data may then be null.
EmbeddedBlob::Digest md5Digest(const uint8_t* data, size_t length) {
    EmbeddedBlob::Digest digest{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned int size = 0;
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
        (length == 0 || EVP_DigestUpdate(ctx.get(), data, length) == 1)) {
        unsigned char out[EVP_MAX_MD_SIZE];
        if (EVP_DigestFinal_ex(ctx.get(), out, &size) == 1 && size == digest.size()) {
            std::copy(out, out + digest.size(), digest.begin());
        }
    }
    return digest;
}

EmbeddedBlob::EmbeddedBlob(std::string name, uint32_t offset, uint32_t length, const Digest& digest,
                           const uint8_t* embeddedData, size_t embeddedSize)
    : name_(std::move(name)), offset_(offset), length_(length), digest_(digest) {
    getEmbeddedBlobRegistry()[name_] = this;
    // The sum is formed in 64 bits so that it cannot wrap: offset 0xFFFFFFFF with length 2 would
    // come to 1 in 32 bits and pass.
    if (embeddedData != nullptr && static_cast<uint64_t>(offset) + length <= embeddedSize) {
        data_ = embeddedData + offset;
        valid_ = md5Digest(data_, length_) == digest_;
    }
}

EmbeddedBlob::~EmbeddedBlob() {
    auto& registry = getEmbeddedBlobRegistry();
    auto it = registry.find(name_);
    // A later entry of the same name may have taken this place, and that one must stay registered.
    if (it != registry.end() && it->second == this) {
        registry.erase(it);
    }
}

std::map<std::string, EmbeddedBlob*>& getEmbeddedBlobRegistry() {
    // Created on the first call, so entries built during static initialisation find it ready, and
    // it is destroyed after them.
    static std::map<std::string, EmbeddedBlob*> registry;
    return registry;
}

EmbeddedBlob* findEmbeddedBlob(const std::string& name) {
    auto& registry = getEmbeddedBlobRegistry();
    auto it = registry.find(name);
    return it == registry.end() ? nullptr : it->second;
}

namespace {

// Registered during static initialisation. It lives in this translation unit so that every
// program that looks a blob up also links the registration in.
const EmbeddedBlob bitstreamBlob("bitstream", 0, static_cast<uint32_t>(embeddedBitstreamSize()),
                                 embeddedBitstreamDigest(), embeddedBitstreamData(),
                                 embeddedBitstreamSize());

}  // namespace

const EmbeddedBlob& embeddedBitstreamBlob() {
    return bitstreamBlob;
}

}  // namespace trlab
