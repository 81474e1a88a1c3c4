// Helpers for the targets that run the EFI stub against the fake firmware (either width).
//
// The fake firmware keeps its memory in simulated physical memory, one big mapping the address
// sanitizer knows nothing about. pool_guard makes pool allocations checkable: it takes over
// AllocatePool and FreePool in the boot services table (of the firmware's width) and poisons the rest of each
// allocation's pages past the bytes asked for, so a store or load past a pool buffer is
// reported. guarded_bytes places input bytes in firmware memory with poisoned bytes on both
// sides (or only before them). firmware_failed tells whether the fake reported misuse (a boot service called after
// ExitBootServices, FreePool of something not from the pool, ...).
#pragma once

#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "arch/x86/boot/phys_mem.h"
#include "efistub/efi_call.h"
#include "efistub/efi_types.h"
#include "tests/efi/fake_firmware.h"

namespace fuzz {

class pool_guard {
public:
    explicit pool_guard(fake_firmware& fw) {
        if (fw.is_64bit()) {
            auto* st = static_cast<efi_system_table64*>(fw.system_table());
            st->boot_services->allocate_pool = allocate_pool;
            st->boot_services->free_pool = free_pool;
            return;
        }
        // The same services seen through 32-bit argument words: type, size, the out word.
        auto* st = static_cast<efi_system_table32*>(fw.system_table());
        auto* bs = phys_as<efi_boot_services32>(st->boot_services);
        bs->allocate_pool = fw.add_fn32([](const uint32_t* w) {
            void* buffer = nullptr;
            const efi_status s = allocate_pool(w[0], w[1], &buffer);
            const uint32_t addr = s == EFI_SUCCESS ? uint32_t(ptr_to_phys(buffer)) : 0;
            std::memcpy(efi32_ptr(w[2]), &addr, sizeof addr);
            return efi_status_narrow(s);
        });
        bs->free_pool = fw.add_fn32([](const uint32_t* w) {
            return efi_status_narrow(free_pool(phys_to_ptr(w[0])));
        });
    }
    ~pool_guard() {
        for (const tail& t : tails()) ASAN_UNPOISON_MEMORY_REGION(phys_to_ptr(t.at), t.len);
        tails().clear();
    }
    pool_guard(const pool_guard&) = delete;
    pool_guard& operator=(const pool_guard&) = delete;

private:
    static constexpr uint64_t PAGE = 4096;

    struct tail {
        uint64_t buffer, at, len;
    };
    static std::vector<tail>& tails() {
        static std::vector<tail> all;
        return all;
    }
    static efi_status allocate(uint32_t type, uint64_t size, uint64_t* addr) {
        const efi_status s = fake_firmware::active()->allocate_pool(type, size, addr);
        if (s != EFI_SUCCESS) return s;
        const uint64_t pages = size ? (size + PAGE - 1) / PAGE : 1;
        const uint64_t at = *addr + size, end = *addr + pages * PAGE;
        if (at < end) {
            ASAN_POISON_MEMORY_REGION(phys_to_ptr(at), end - at);
            tails().push_back({*addr, at, end - at});
        }
        return s;
    }
    static EFIAPI efi_status allocate_pool(uint32_t type, uint64_t size, void** buffer) {
        uint64_t addr = 0;
        const efi_status s = allocate(type, size, &addr);
        if (s == EFI_SUCCESS) *buffer = phys_to_ptr(addr);
        return s;
    }
    static EFIAPI efi_status free_pool(void* buffer) { return release(ptr_to_phys(buffer)); }
    static efi_status release(uint64_t addr) {
        auto& all = tails();
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (it->buffer == addr) {
                ASAN_UNPOISON_MEMORY_REGION(phys_to_ptr(it->at), it->len);
                all.erase(it);
                break;
            }
        }
        return fake_firmware::active()->free_pool(addr);
    }
};

// Bytes in the fake firmware's own memory with GUARD poisoned bytes before and after them.
class guarded_bytes {
public:
    static constexpr uint64_t GUARD = 64;

    // Without `guard_after`, the bytes past them stay readable (zeros): for data whose true end
    // the code cannot know, such as a log whose last entry the firmware names.
    guarded_bytes(fake_firmware& fw, const std::vector<uint8_t>& bytes, uint64_t align = 8,
                  bool guard_after = true)
        : len_(bytes.size()) {
        const uint64_t room = fw.place(len_ + 2 * GUARD, align < 8 ? 8 : align);
        addr_ = room + GUARD;
        if (len_) std::memcpy(phys_to_ptr(addr_), bytes.data(), len_);
        ASAN_POISON_MEMORY_REGION(phys_to_ptr(room), GUARD);
        if (guard_after) ASAN_POISON_MEMORY_REGION(phys_to_ptr(addr_ + len_), GUARD);
    }
    ~guarded_bytes() { ASAN_UNPOISON_MEMORY_REGION(phys_to_ptr(addr_ - GUARD), len_ + 2 * GUARD); }
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    uint64_t address() const { return addr_; }
    void* pointer() const { return phys_to_ptr(addr_); }
    uint64_t size() const { return len_; }

private:
    uint64_t addr_ = 0;
    uint64_t len_;
};

// True once the fake firmware (or another fake) has reported a failure through the test
// framework since the process started.
inline bool firmware_failed() {
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
}

}  // namespace fuzz
