// Test-side controls of the stand-in kernel: simulated processors, the kernel log, a trace of
// the kernel operations modules call, fault injection and the lock and interrupt checks.
// Module code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex/netdevice.h"

namespace kernel {

// Processors the kernel simulates; per-CPU data exists for each.
inline constexpr unsigned int SIM_CPUS = 4;

// Puts the kernel back to its boot state: no devices, no link kinds, empty log, trace and
// fault list, processor 0 with interrupts enabled, no injected failures. Loaded modules are
// not touched (unload them first).
void reset();

// The processor that the calling code runs on (what `debug_smp_processor_id` returns).
void set_cpu(unsigned int cpu);
unsigned int current_cpu();
bool irqs_disabled(unsigned int cpu);

// Everything printed through the kernel's printing routines, in order, level bytes included.
const std::string& log();
void clear_log();
// Appends to the log; when echo is on the text also goes to standard output.
void log_append(const std::string& text);
// The log as a console shows it: each level marker (0x01 and a digit) written as "<digit>".
std::string log_for_display(const std::string& text);
void set_log_echo(bool on);

// Trace of kernel operations ("rtnl_lock", "register_netdevice dummy0 -> 0", ...).
const std::vector<std::string>& trace();
void clear_trace();
void trace_event(const std::string& event);

// Rule violations seen so far (sleeping under a spinlock or with interrupts disabled, a lock
// released twice, a packet buffer used after it was freed, ...).
const std::vector<std::string>& faults();
void record_fault(const std::string& what);
// Records a fault for every lock still held and for every processor left with interrupts
// disabled; returns the faults list afterwards. Call it when a module entry has returned.
const std::vector<std::string>& check_idle();

// Marks a point that may sleep: a fault when a spinlock is held or interrupts are off.
void might_sleep(const char* where);
bool rtnl_is_held();

// Failure injection. The nth (1-based) later call fails with `error`; 0 turns it off.
void fail_register_netdevice(int nth, int error);
void fail_alloc_netdev(int nth);
void fail_link_register(int error);

// Next bytes handed out by get_random_bytes (afterwards a fixed pseudo-random sequence).
void queue_random_bytes(const std::vector<std::uint8_t>& bytes);

// Per-CPU allocation: the returned pointer plus __per_cpu_offset[cpu] is that CPU's zeroed copy.
void* percpu_alloc(std::size_t size);
void percpu_free(void* p);

// Network devices.
std::vector<net_device*> netdevs();  // registered, in registration order
net_device* find_netdev(const std::string& name);
int dev_open(net_device* dev);
int dev_close(net_device* dev);
int dev_xmit(net_device* dev, sk_buff* skb);  // the transmit path: the device's start_xmit
void dev_get_stats64(net_device* dev, stats64* stats);
int dev_set_mac_address(net_device* dev, const std::uint8_t* addr);
int dev_change_carrier(net_device* dev, bool on);
// Unregisters a device (takes the link-configuration lock); frees it if it asked for that.
void unregister_device(net_device* dev);

// Link kinds and run-time link configuration.
bool link_kind_registered(const std::string& kind);
// Creates a device of a registered kind; `address` (if not null) becomes an address attribute
// with payload length `address_len`. Returns 0 and the device, or a negative error number.
int link_create(const std::string& kind, const std::uint8_t* address, std::size_t address_len,
                net_device** out);
int link_delete(net_device* dev);

// Packet buffers. A freed buffer stays poisoned and reserved until reset(), so a later use is
// caught.
sk_buff* skb_alloc(unsigned int size);
sk_buff* skb_make(const std::vector<std::uint8_t>& bytes, std::uint8_t tx_flags = 0);
bool skb_is_freed(const sk_buff* skb);
// How many software transmit stamps the kernel recorded for the buffer.
int skb_tx_stamps(const sk_buff* skb);
int skb_clone_tx_calls(const sk_buff* skb);
// Faults when the buffer is not a live one; returns false then.
bool skb_check_live(const sk_buff* skb, const char* where);

}  // namespace kernel
