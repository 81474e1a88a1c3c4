// Test module that exports a function and a data object, and whose init result is a parameter.

#include "orvex/module.h"

extern "C" {

int modtest_counter = 0;
static int init_result KSYM_NAME(init_result) = 0;

// Called indirectly through a table, so that the module uses the indirect-branch thunk.
static int add_impl(int a, int b) { return a + b; }
static int (*volatile add_table[1])(int, int) KSYM_NAME(add_table) = {add_impl};

int modtest_add(int a, int b) {
    ++modtest_counter;
    return add_table[0](a, b);
}

static int __init modtest_lib_init(void) { return init_result; }
static void __exit modtest_lib_exit(void) { modtest_counter = -1; }

}  // extern "C"

module_init(modtest_lib_init);
module_exit(modtest_lib_exit);
MODULE_LICENSE("GPL");
module_param(init_result, int, 0);
