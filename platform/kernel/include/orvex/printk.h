// Kernel log output. A message starts with the level bytes: 0x01 then a digit.
#pragma once

#include "orvex/compiler.h"

#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

extern "C" {
int _printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formatting and parsing routines of the kernel's text library.
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
long sized_strscpy(char* dst, const char* src, std::size_t size);
}

#define printk(...) _printk(__VA_ARGS__)
