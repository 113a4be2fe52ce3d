// TPM event log hand-off: not part of this build yet; publishes nothing.
#include "stub/stub.h"

EFI_STATUS find_tpm_event_log() { return EFI_UNSUPPORTED; }
