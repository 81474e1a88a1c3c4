/*
 * Declares the routine that fills a caller's buffer with random bytes.
 */
#pragma once

#include "orvex/compiler.h"

extern "C" void get_random_bytes(void* buf, std::size_t len);
