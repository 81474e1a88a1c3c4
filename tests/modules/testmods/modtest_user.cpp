// Test module that imports the exports of modtest_lib and uses them at load.

#include "orvex/module.h"

extern "C" {

int modtest_add(int a, int b);
extern int modtest_counter;

static int base KSYM_NAME(base) = 40;
static int sum KSYM_NAME(sum) = 0;
static int seen_counter KSYM_NAME(seen_counter) = 0;

// A local buffer makes the stack protector check this function.
static int __init modtest_user_init(void) {
    volatile char scratch[32];
    for (int i = 0; i < 32; ++i) scratch[i] = static_cast<char>(i);
    sum = modtest_add(base, scratch[2]);
    seen_counter = modtest_counter;
    return 0;
}
static void __exit modtest_user_exit(void) {}

}  // extern "C"

module_init(modtest_user_init);
module_exit(modtest_user_exit);
MODULE_LICENSE("GPL");
module_param(base, int, 0);
