/* The few functions lwIP needs from the platform when it runs without an OS
 * layer: a millisecond clock, random numbers and its assertion handler. */
#include "lwip/opt.h"
#include "lwip/sys.h"

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

u32_t sys_now(void) { return (u32_t)GetTickCount64(); }

static void fill_random(void* buf, size_t len) {
  if (BCryptGenRandom(NULL, (PUCHAR)buf, (ULONG)len, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    tl_lwip_assert("no system random numbers", __FILE__, __LINE__);
  }
}
#else
#include <sys/random.h>
#include <time.h>

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((u64_t)ts.tv_sec * 1000u + (u64_t)ts.tv_nsec / 1000000u);
}

static void fill_random(void* buf, size_t len) {
  if (getrandom(buf, len, 0) != (ssize_t)len) {
    tl_lwip_assert("no system random numbers", __FILE__, __LINE__);
  }
}
#endif

void tl_lwip_assert(const char* message, const char* file, int line) {
  fprintf(stderr, "lwIP assertion failed at %s:%d: %s\n", file, line, message);
  fflush(stderr);
  abort();
}

/* lwIP only picks local ports with this (lwIP runs on one thread), so a
 * small generator seeded once from the system is plenty. */
uint32_t tl_lwip_rand(void) {
  static u64_t state;
  static int seeded;
  if (!seeded) {
    fill_random(&state, sizeof state);
    seeded = 1;
  }
  /* splitmix64 */
  u64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (uint32_t)(z ^ (z >> 31));
}
