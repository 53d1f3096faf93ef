/*
 * Parses a feature list image into entries that are looked up by name, and gives the device a new
 * list. DeviceSetFeatureList copies the delivered bytes into aligned words; parseRange checks the
 * header and walks the records, and parseFeatureListEntry reads one record and returns where the
 * next begins. Returning the end pointer is how a malformed record stops the walk.
 */
#include "device/bringup/feature_list.h"

#include <cstring>
#include <memory>

#include "device/device_core.h"
#include "device/device_log.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

constexpr std::uint32_t kRecordHeadWords = 4;  // code/version, length, 8 name bytes

std::string trimRight(std::string text) {
    const auto last = text.find_last_not_of(" \t\n\v\f\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

}  // namespace

FeatureList::~FeatureList() = default;

void FeatureList::parseRange(const std::uint32_t* first, const std::uint32_t* last) {
    // The pointers count words, so 3 stands for the 12 header bytes.
    if (last - first < 3) {
        QX_THROW(QXIOInternalException("Illegal length of feature list header."));
    }
    if (std::memcmp(first, "FEATURE ", 8) != 0) {
        return;
    }
    const std::uint32_t listWords = first[2] / 4;
    const std::uint32_t* p = first + 3;
    // The announced length excludes the header and can only shorten the walk: 64 gives 16 words
    // after the header, while a length beyond the buffer leaves `last` where it is.
    if (static_cast<std::uint64_t>(last - p) > listWords) {
        last = p + listWords;
    }
    while (p < last) {
        entries_.push_back(empty_);
        // The loop ends because the parser returns either `last` or a position at least 4 words
        // further on.
        p = parseFeatureListEntry(entries_.back(), p, last);
        index_[entries_.back().name] = entries_.size() - 1;
    }
}

// The result refers into this list, so hold the list for as long as the entry is used.
const FeatureListEntry& FeatureList::getFeature(const std::string& name) const {
    const auto it = index_.find(name);
    if (it != index_.end()) {
        return entries_[it->second];
    }
    deviceLog(logging::warning,
              "Feature '" + name + "' not found. This usually indicates outdated device firmware.");
    return empty_;
}

const std::uint32_t* parseFeatureListEntry(FeatureListEntry& entry, const std::uint32_t* p,
                                           const std::uint32_t* end) {
    if (end - p <= static_cast<std::ptrdiff_t>(kRecordHeadWords)) {
        return end;
    }
    // Splits the word in memory order: on a little-endian host 0x00020001 gives code 1 and version
    // 2.
    std::uint16_t half[2];
    std::memcpy(half, p, 4);
    entry.code = half[0];
    entry.version = half[1];
    const std::uint32_t length = p[1];
    if (length % 4 != 0) {
        deviceLog(logging::error, "Must be a integer count of double words.");
        return end;
    }
    entry.name = trimRight(std::string(reinterpret_cast<const char*>(p + 2), 8));
    // A record that cannot hold its own head would never move the parser on: it ends the list.
    if (length < kRecordHeadWords * 4) {
        deviceLog(logging::error) << "Feature record length " << length
                                  << " is shorter than its head.";
        return end;
    }
    const std::uint32_t words = length / 4;
    if (static_cast<std::uint64_t>(end - p) <= words) {
        return end;
    }
    const std::uint32_t payloadWords = words - kRecordHeadWords;
    const std::uint32_t* payload = p + kRecordHeadWords;
    // A length of 48 leaves 8 payload words, which make two ranges; a length of 40 leaves 6, which
    // are kept as plain words. An empty payload takes the first branch and adds nothing.
    if (payloadWords % 4 == 0) {
        for (std::uint32_t i = 0; i < payloadWords / 4; ++i) {
            const std::uint32_t* r = payload + 4 * i;
            entry.ranges.push_back(FeatureRange{r[0], r[1], r[2], r[3]});
        }
    } else {
        entry.words.assign(payload, payload + payloadWords);
    }
    return p + words;
}

std::string deviceTypeFromFlags(std::uint64_t flags) {
    // Tested first, so flags of 0xC0 give "KT5LI".
    if ((flags & 0x40) != 0) {
        return "KT5LI";
    }
    if ((flags & 0x80) != 0) {
        return "KT5IS";
    }
    return "KT5";
}

void DeviceSetFeatureList(impl::DeviceCore& device, const std::uint8_t* begin,
                          const std::uint8_t* end) {
    auto list = std::make_shared<FeatureListKT5>();
    device.featureList = list;
    // The delivered bytes need not be word-aligned: parse an aligned copy.
    const std::size_t words = static_cast<std::size_t>(end - begin) / 4;
    std::vector<std::uint32_t> image(words);
    // An empty vector may hand out a null pointer, which memcpy must not get even for 0 bytes. The
    // parse below then throws for the short header.
    if (words != 0) {
        std::memcpy(image.data(), begin, words * 4);
    }
    list->parseRange(image.data(), image.data() + words);
}

}  // namespace trlab
