#include "tests/fakes/fake_image_span.h"

// An image of 8 MiB at 0x2000000 with its table area near the end, unless a test says otherwise.
running_image_span fake_image_span = {0x2000000, 0x2800000, 0x27c0000};

running_image_span boot_image_span() { return fake_image_span; }
