// usleep for the programs under the emulation: linked into those that serve a bus
// themselves (in-process tests), preloaded by the runner into its command.
//
// The preload library pauses with usleep(0) after every ioctl it forwards, a system call
// that lets an answering thread of the same process run. The bus's own server threads
// already wait for the next request, blocked on its socket, so here the pause bought
// nothing and cost a fifth of the time of an in-process flash test: on a virtual machine
// each system call costs about as much as a context switch. Under the runner it was a
// third of the CPU time of each transfer. This symbol comes before the C
// library's (a program's link exports it; a preloaded library comes first anyway), so a
// zero pause returns at once; any other sleeps as the C library's would.
#include <time.h>
#include <unistd.h>

extern "C" int usleep(useconds_t microseconds) {
  if (microseconds == 0) return 0;
  const timespec pause{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  return nanosleep(&pause, nullptr);
}
