// Boot heap: bump allocation with 8-byte rounding, a failure that sticks until every block is
// released, and reuse from the start once the live count returns to zero.
#include <gtest/gtest.h>

#include "arch/x86/boot/compressed/heap.h"
#include "tests/lzma/boot_heap_reset.h"

namespace {

class BootHeap : public ::testing::Test {
protected:
    void SetUp() override {
        reset_boot_heap();
    }
    static uint64_t addr(void* p) { return reinterpret_cast<uint64_t>(p); }
};

TEST_F(BootHeap, ABlockMayNotEndExactlyAtTheHeapEnd) {
    struct Case {
        int32_t size;
        bool fits;
    };
    // Rounding applies to where a block starts, not to its size: 65535 bytes from the start end
    // one byte below the limit and fit, while 65536 end exactly on it and fail.
    const Case cases[] = {{0, true}, {1, true}, {65535, true}, {65536, false}, {0x7fffffff, false}};
    for (const Case& c : cases) {
        SetUp();
        void* p = heap_alloc(c.size);
        EXPECT_EQ(p != nullptr, c.fits) << "size " << c.size;
        if (c.fits) {
            EXPECT_EQ(addr(p), heap_start);
            EXPECT_EQ(heap_live_count, 1);
        } else {
            EXPECT_EQ(heap_live_count, 0);
        }
    }
}

TEST_F(BootHeap, BlocksAreRoundedToEightBytesAndReusedWhenAllAreFreed) {
    void* a = heap_alloc(3);
    void* b = heap_alloc(5);
    void* z = heap_alloc(0);  // a zero-sized block is still a live block at the rounded position
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(addr(b) - addr(a), 8u);
    EXPECT_EQ(addr(z) - addr(b), 8u);
    EXPECT_EQ(heap_live_count, 3);
    heap_free(b);
    heap_free(z);
    // The zero-sized block took no space, so the position is still 16.
    EXPECT_EQ(addr(heap_alloc(1)), heap_start + 16) << "one block still live: no reuse yet";
    // A null release lowers the live count like any other: a and the one-byte block are live here,
    // and two releases bring it to 0.
    heap_free(nullptr);
    heap_free(a);
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(addr(heap_alloc(8)), heap_start);
}

TEST_F(BootHeap, NegativeSizeChangesNothing) {
    ASSERT_NE(heap_alloc(12), nullptr);
    const uint64_t next = heap_next;
    // A negative size is refused before the pointer moves, unlike a request that is too large.
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(heap_alloc(INT32_MIN), nullptr);
    EXPECT_EQ(heap_next, next);
    EXPECT_EQ(heap_live_count, 1);
}

TEST_F(BootHeap, FailureSticksUntilEveryBlockIsReleased) {
    void* a = heap_alloc(100);
    ASSERT_NE(a, nullptr);
    // The 100 bytes round up to 104, and 104 + 65500 = 65604 passes the 65536-byte limit.
    EXPECT_EQ(heap_alloc(65500), nullptr);
    EXPECT_GE(heap_next, heap_end) << "the failed request keeps its advanced pointer";
    EXPECT_EQ(heap_alloc(1), nullptr);
    EXPECT_EQ(heap_live_count, 1);
    heap_free(a);
    EXPECT_EQ(addr(heap_alloc(1)), heap_start);
}

TEST_F(BootHeap, NoEndMeansNoLimit) {
    // Address 0x1000 is just a number here, so the returned blocks must not be touched. The first
    // ends at 0x80000fff, which rounds up to 0x80001000 for the second.
    heap_end = 0;
    heap_start = 0x1000;
    EXPECT_EQ(addr(heap_alloc(0x7fffffff)), 0x1000u);
    EXPECT_EQ(addr(heap_alloc(1)), 0x1000u + 0x80000000u);
}

}  // namespace
