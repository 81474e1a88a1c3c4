// Kept for the callers that include it by this name: randomised placement is in kaslr.h.
#pragma once
#include "arch/x86/boot/compressed/kaslr.h"
