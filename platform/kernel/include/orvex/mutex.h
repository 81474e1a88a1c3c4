// Sleeping lock.
#pragma once

#include "orvex/compiler.h"

struct mutex {
    volatile unsigned long owner;  // 0 when free
    u32 wait_lock;
    u32 depth;
    const char* name;
    const lock_class_key* key;
};

extern "C" {
void __mutex_init(mutex* lock, const char* name, lock_class_key* key);
// May sleep while another task holds the lock, so do not call it from atomic context.
void mutex_lock(mutex* lock);
void mutex_unlock(mutex* lock);
}
