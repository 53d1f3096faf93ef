#include "foundations/zeroed_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace trlab {
namespace {

// The system's page size: mincore takes page-aligned addresses and reports per page.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Whether every page of [offset, offset + length) of the block is resident.
bool resident(const ZeroedPages& pages, std::size_t offset, std::size_t length) {
    std::vector<unsigned char> flags((length + kPage - 1) / kPage);
    if (::mincore(pages.data() + offset, length, flags.data()) != 0) {
        return false;
    }
    for (unsigned char f : flags) {
        if ((f & 1) == 0) {
            return false;
        }
    }
    return true;
}

TEST(ZeroedPages, PrefaultMakesPagesResidentAndKeepsWhatTheyHold) {
    ZeroedPages pages(128 * kPage);  // mapped, not on the heap
    // Some pages already written, as a ring's writer leaves them.
    for (std::size_t i = 0; i < 3 * kPage; ++i) {
        pages.data()[kPage + i] = static_cast<unsigned char>(i * 13 + 1);
    }
    // A range that starts inside a page and crosses written and never-touched pages.
    pages.prefault(kPage + 100, 64 * kPage);
    EXPECT_TRUE(resident(pages, kPage, 64 * kPage));
    for (std::size_t i = 0; i < 3 * kPage; ++i) {
        ASSERT_EQ(pages.data()[kPage + i], static_cast<unsigned char>(i * 13 + 1)) << i;
    }
    for (std::size_t i = 4 * kPage; i < 65 * kPage; ++i) {
        ASSERT_EQ(pages.data()[i], 0) << i;
    }

    // Ranges beyond the block, empty ones and heap blocks change nothing and do no harm.
    pages.prefault(pages.size() - 10, 1u << 20);
    pages.prefault(pages.size(), kPage);
    pages.prefault(0, 0);
    EXPECT_TRUE(resident(pages, pages.size() - kPage, kPage));
    ZeroedPages small(1000);
    small.prefault(0, 1000);
    EXPECT_EQ(small.data()[999], 0);
}

TEST(ZeroedPages, PreferringLargePagesKeepsWhatTheBlockHolds) {
    ZeroedPages pages(4u << 20);
    pages.data()[10] = 7;
    pages.preferLargePages();
    EXPECT_EQ(pages.data()[10], 7);
    pages.data()[(3u << 20) + 5] = 9;  // a page first touched after the request
    pages.prefault(0, pages.size());
    EXPECT_EQ(pages.data()[10], 7);
    EXPECT_EQ(pages.data()[(3u << 20) + 5], 9);
    EXPECT_EQ(pages.data()[(2u << 20) + 1], 0);
    ZeroedPages small(1000);  // on the heap: nothing to ask for
    small.preferLargePages();
    EXPECT_EQ(small.data()[999], 0);
}

// Discarding gives back only the pages wholly inside the range: the partial pages at its
// edges keep what they hold, the others read as zero and are no longer resident.
TEST(ZeroedPages, DiscardGivesBackWholePagesOnly) {
    ZeroedPages pages(64 * kPage);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        pages.data()[i] = 5;
    }
    pages.discard(kPage + 1, 10 * kPage);  // pages 2..10 whole, 1 and 11 in part
    EXPECT_TRUE(resident(pages, kPage, kPage));
    EXPECT_TRUE(resident(pages, 11 * kPage, kPage));
    for (std::size_t page = 2; page <= 10; ++page) {
        EXPECT_FALSE(resident(pages, page * kPage, kPage)) << page;
    }
    EXPECT_EQ(pages.data()[kPage + 1], 5);
    EXPECT_EQ(pages.data()[2 * kPage], 0);
    EXPECT_EQ(pages.data()[10 * kPage + kPage - 1], 0);
    EXPECT_EQ(pages.data()[11 * kPage], 5);

    pages.discard(pages.size() - 1, kPage);  // not a whole page: nothing
    EXPECT_EQ(pages.data()[pages.size() - 1], 5);
    ZeroedPages small(1000);  // on the heap: kept as it is
    small.data()[10] = 3;
    small.discard(0, 1000);
    EXPECT_EQ(small.data()[10], 3);
}

// The flags smaps shows for the mapping that holds `at` ("" when none does).
std::string mappingFlags(const void* at) {
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<unsigned long>(at);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
            inside = from <= address && address < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line + " ";
        }
    }
    return "";
}

// The memory tests tell a stream's rings apart from the rest of the server by this mark.
TEST(ZeroedPages, LeftOutOfCoreDumpsIsMarkedSoAndKeepsWhatTheBlockHolds) {
    ZeroedPages pages(4u << 20);
    ZeroedPages other(4u << 20);
    pages.data()[10] = 7;
    pages.leaveOutOfCoreDumps();
    pages.data()[(3u << 20) + 5] = 9;
    EXPECT_EQ(pages.data()[10], 7);
    EXPECT_EQ(pages.data()[(3u << 20) + 5], 9);
    EXPECT_NE(mappingFlags(pages.data()).find(" dd "), std::string::npos);
    EXPECT_NE(mappingFlags(pages.data() + pages.size() - 1).find(" dd "), std::string::npos);
    EXPECT_EQ(mappingFlags(other.data()).find(" dd "), std::string::npos);
    ZeroedPages small(1000);  // on the heap: nothing to ask for
    small.leaveOutOfCoreDumps();
    EXPECT_EQ(small.data()[999], 0);
}

}  // namespace
}  // namespace trlab
