// The two call forms of the boot services declared in efi_call_extra.h.
#include "efistub/efi_call_extra.h"

#include "efistub/efi_call.h"

namespace {

// A handle or event as a 32-bit argument word: 32-bit firmware's values fit in 4 bytes.
inline uint32_t word_of(const void *v) { return uint32_t(uintptr_t(v)); }

} // namespace

efi_status efi_locate_device_path(const efi_guid *protocol, efi_device_path **path,
                                  efi_handle *device)
{
    if (firmware_is_64bit)
        return efi_bs64()->locate_device_path(protocol, path, device);
    // 32-bit firmware reads and writes a 4-byte pointer here, so *path cannot be handed over in
    // place. The locals carry both values and are copied back whatever the status; *device is null
    // if the firmware wrote no handle.
    uint32_t path32 = efi32_word(*path);
    uint32_t device32 = 0;
    efi_status s = efi_call32(efi_bs32()->locate_device_path, efi32_word(protocol),
                              efi32_word(&path32), efi32_word(&device32));
    *path = path32 ? static_cast<efi_device_path *>(efi32_ptr(path32)) : nullptr;
    *device = reinterpret_cast<efi_handle>(uintptr_t(device32));
    return s;
}

efi_status efi_disconnect_controller(efi_handle controller, efi_handle driver, efi_handle child)
{
    if (firmware_is_64bit)
        return efi_bs64()->disconnect_controller(controller, driver, child);
    // A null driver or child becomes the word 0, which asks the firmware for all drivers or all
    // children of the controller.
    return efi_call32(efi_bs32()->disconnect_controller, word_of(controller), word_of(driver),
                      word_of(child));
}

// No notify function or context is passed, so the event serves for waiting and for timers, not for
// callbacks.
efi_status efi_create_event(uint32_t type, uint64_t notify_tpl, efi_event *event)
{
    if (firmware_is_64bit)
        return efi_bs64()->create_event(type, notify_tpl, nullptr, nullptr, event);
    uint32_t event32 = 0;
    efi_status s = efi_call32(efi_bs32()->create_event, type, uint32_t(notify_tpl), 0u, 0u,
                              efi32_word(&event32));
    *event = reinterpret_cast<efi_event>(uintptr_t(event32));
    return s;
}

// trigger_time counts units of 100 ns, so 10,000,000 is one second. A value of 0x100000000 is
// split into the low word 0 and the high word 1.
efi_status efi_set_timer(efi_event event, uint32_t type, uint64_t trigger_time)
{
    if (firmware_is_64bit)
        return efi_bs64()->set_timer(event, type, trigger_time);
    // The UINT64 trigger time as two words, low first.
    return efi_call32(efi_bs32()->set_timer, word_of(event), type, efi_lo(trigger_time),
                      efi_hi(trigger_time));
}

efi_status efi_wait_for_event(uint64_t count, const efi_event *events, uint64_t *index)
{
    if (firmware_is_64bit)
        return efi_bs64()->wait_for_event(count, const_cast<efi_event *>(events), index);
    // 32-bit firmware reads an array of 4-byte events and writes a 4-byte index.
    uint32_t events32[2] = {};
    for (uint64_t i = 0; i < count && i < 2; i++)
        events32[i] = word_of(events[i]);
    uint32_t index32 = 0;
    // Both the event array and the index are locals in the firmware's 4-byte format; the index is
    // widened into the caller's 8-byte variable below.
    efi_status s = efi_call32(efi_bs32()->wait_for_event, uint32_t(count), efi32_word(events32),
                              efi32_word(&index32));
    *index = index32;
    return s;
}

efi_status efi_close_event(efi_event event)
{
    if (firmware_is_64bit)
        return efi_bs64()->close_event(event);
    return efi_call32(efi_bs32()->close_event, word_of(event));
}

efi_status efi_stall(uint64_t microseconds)
{
    if (firmware_is_64bit)
        return efi_bs64()->stall(microseconds);
    // The time is a UINTN, so one call on 32-bit firmware can wait 4,294,967,295 microseconds at
    // most, about 71 minutes.
    return efi_call32(efi_bs32()->stall, uint32_t(microseconds));
}
