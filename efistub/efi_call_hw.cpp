// Image side of the 32-bit word seam: on 32-bit firmware every address the stub handles lies
// below 4 GiB and is identity-mapped, so a word is the pointer's low half and back.
#include "efistub/efi_call.h"

uint32_t efi32_word(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void *efi32_ptr(uint32_t addr) { return reinterpret_cast<void *>(uintptr_t(addr)); }
