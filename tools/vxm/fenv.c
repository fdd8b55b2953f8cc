/* The C++ runtime's floating-point conversions read and set the rounding mode around the C
   library's own conversion; those two calls were all the program still took from libm, and
   loading that library cost every start more than the rest of its loading. They are answered
   here as the C library answers them on this processor: the x87 control word and SSE's MXCSR
   hold the mode, in the same two bits each. */
#include <fenv.h>

__attribute__((visibility("hidden"))) int fegetround(void) {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw & 0xc00;
}

__attribute__((visibility("hidden"))) int fesetround(int round) {
  if ((round & ~0xc00) != 0) return 1;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = (unsigned short)((cw & ~0xc00) | round);
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned int mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  mxcsr = (mxcsr & ~0x6000u) | ((unsigned int)round << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  return 0;
}
