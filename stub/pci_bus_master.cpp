// Default for the PCI bus-master stop until that step is written: it stops nothing, as on a
// firmware without PCI I/O handles.
#include "stub/exit.h"

void stop_pci_bus_mastering() {}
