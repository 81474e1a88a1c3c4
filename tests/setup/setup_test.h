// Fixture shared by the setup's host tests: every seam fake back to its start, the setup's
// own storage zeroed as setup_start leaves it, the port table's defaults installed.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/x86/boot/compressed/port_io.h"
#include "arch/x86/boot/cpu_check.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_port_io.h"
#include "tests/fakes/fake_x87.h"
#include "tests/fakes/sim_memory.h"
#include "tests/setup/fake_bios.h"
#include "tests/setup/fake_setup_hw.h"

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_memory_reset();
        fake_cpu_reset();
        fake_x87_reset();
        fake_port_io_reset();
        fake_bios_reset();
        fake_setup_reset();
        memset(&setup_boot_params, 0, sizeof setup_boot_params);
        memset(&cpu_capabilities, 0, sizeof cpu_capabilities);
        memset(missing_feature_words, 0, sizeof missing_feature_words);
        setup_serial_base = 0;
        port_io_install_defaults();
    }

    void TearDown() override
    {
        EXPECT_EQ(fake_port_io.pending(), 0u) << "primed port accesses that never happened";
    }

    boot_header& header() { return setup_boot_params.boot_header; }

    // A command line at a linear address in simulated memory, named by cmd_line_ptr.
    void set_cmdline(const std::string& text, uint32_t address = 0x20000)
    {
        sim_memory_write(address, text.c_str(), text.size() + 1);
        header().cmd_line_ptr = address;
    }
};
