// Stopping PCI DMA before the firmware hands over the machine.
#pragma once

// Disconnects the firmware drivers of the devices behind bridges (VGA controllers excepted),
// then clears Bus Master Enable on every PCI-to-PCI bridge.
void stop_bridge_bus_mastering();
