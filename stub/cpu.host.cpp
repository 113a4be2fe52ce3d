// Host stand-in for the processor registers (stub/cpu.h).
#include "stub/cpu.h"

cpu_registers fake_cpu_registers = initial_fake_cpu;
