// PCI bus-master disabling.
#include "efistub/pci_dma.h"

#include "efistub/efi_call.h"
#include "efistub/efi_call_extra.h"
#include "efistub/pci_io.h"
#include "efistub/service_guids.h"
#include "efistub/stub_services.h"
#include "efistub/stub_log.h"

namespace {

void *pci_io_of(efi_handle handle)
{
    void *pci = nullptr;
    if (efi_handle_protocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

// Devices on bus 0 sit on the root complex, not behind a bridge, and keep their drivers, and
// so does the VGA controller, which may still be showing the console.
void disconnect_if_behind_bridge(efi_handle handle)
{
    void *pci = pci_io_of(handle);
    if (!pci)
        return;
    uint64_t segment, bus, device, function;
    if (pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
        return;
    uint16_t class_word;
    if (pci_config_read16(pci, PCI_CLASS_DEVICE, &class_word) != EFI_SUCCESS ||
        class_word == PCI_CLASS_DISPLAY_VGA)
        return;
    efi_disconnect_controller(handle, nullptr, nullptr);
}

void clear_bridge_bus_master(efi_handle handle)
{
    void *pci = pci_io_of(handle);
    if (!pci)
        return;
    uint16_t class_word;
    if (pci_config_read16(pci, PCI_CLASS_DEVICE, &class_word) != EFI_SUCCESS ||
        class_word != PCI_CLASS_BRIDGE_PCI)
        return;
    uint16_t command;
    if (pci_config_read16(pci, PCI_COMMAND, &command) != EFI_SUCCESS ||
        !(command & PCI_COMMAND_MASTER))
        return;
    if (pci_config_write16(pci, PCI_COMMAND, uint16_t(command & ~PCI_COMMAND_MASTER)) !=
        EFI_SUCCESS)
        stub_log("\x01" "3ERROR: Failed to disable PCI busmastering\n");
}

} // namespace

void stop_bridge_bus_mastering()
{
    uint64_t count = 0;
    void *handles = nullptr;
    if (efi_locate_handle_buffer(EFI_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count,
                                 &handles) != EFI_SUCCESS) {
        stub_log("\x01" "3ERROR: Failed to locate PCI I/O handles\n");
        return;
    }
    // Every driver behind a bridge stops before any bridge stops forwarding its cycles.
    for (uint64_t i = 0; i < count; i++)
        disconnect_if_behind_bridge(efi_handle_at(handles, i));
    for (uint64_t i = 0; i < count; i++)
        clear_bridge_bus_master(efi_handle_at(handles, i));
    efi_free_pool(handles);
}
