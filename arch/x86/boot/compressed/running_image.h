// Address of a location in the running copy of the image, as the image itself sees it.
//
// In the image that is the pointer itself (the image runs identity-mapped). Host tests link
// their own version (tests/decomp/fake_running_image.cpp), because the host process's addresses
// say nothing about where an image would run.
#pragma once
#include <cstdint>

uint64_t running_image_address(const void* location);
