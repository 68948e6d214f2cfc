/* Brackets one call for `valgrind --tool=callgrind --instr-atstart=no`: instructions are counted
   from the return of region_start to the call of region_stop, so the count leaves out the
   interpreter's start-up, the reading of the input and the exit. Loaded with ctypes. */
#include <valgrind/callgrind.h>

void region_start(void) { CALLGRIND_START_INSTRUMENTATION; }

void region_stop(void) { CALLGRIND_STOP_INSTRUMENTATION; }
