// Random seed hand-off: not part of this build yet; behaves as firmware without a source.
#include "stub/stub.h"

EFI_STATUS publish_random_seed() { return EFI_NOT_FOUND; }
