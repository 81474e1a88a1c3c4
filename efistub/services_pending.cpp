// Weak stand-ins for the services of stub_services.h that have not landed yet. Every service
// has landed; nothing is left here, and the file can go from the build list.
#include "efistub/stub_services.h"
