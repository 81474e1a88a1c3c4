// Port I/O of module code in the host process. Module code reaches device registers with the
// real in/out instructions; in a user process they fault, and the fault handler decodes the
// instruction, hands the access to the device registered for the port, writes the result
// into the saved registers and resumes after the instruction.
#pragma once

#include <cstdint>
#include <functional>

namespace kernel {

using port_in_fn = std::function<std::uint32_t(std::uint16_t offset, unsigned width)>;
using port_out_fn = std::function<void(std::uint16_t offset, std::uint32_t value, unsigned width)>;

// Routes ports [base, base + count) to a device; offsets are relative to base.
// Installs the fault handler on first use.
void portio_map(std::uint16_t base, std::uint16_t count, port_in_fn in, port_out_fn out);
void portio_unmap(std::uint16_t base);

// Called after every trapped access (the interrupt lines use it to deliver an interrupt the
// access raised, as the processor would between instructions).
void portio_set_after_access(std::function<void()> hook);

// Accesses to ports that no device claims: reads give all ones, writes are dropped.
unsigned portio_unclaimed_accesses();

}  // namespace kernel
