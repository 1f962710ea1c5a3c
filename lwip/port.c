/* The few functions lwIP needs from the platform when it runs without an OS
 * layer: a millisecond clock, random numbers and its assertion handler. */
#include "lwip/opt.h"
#include "lwip/sys.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* Written here because lwIP's fastest version adds 4 bytes a turn. Adding
 * 64-bit words with end-around carry gives the same sum modulo 0xffff as
 * adding their 16-bit halves, since 2^16 and 2^64 are both 1 modulo 0xffff. */
uint16_t tl_lwip_chksum(const void* data, int len) {
  const u8_t* p = (const u8_t*)data;
  const int odd = (int)((mem_ptr_t)p & 1);
  u64_t sum = 0;
  if (odd && len > 0) {
    /* As lwIP does: the first byte in the high half, and the result's bytes
     * swapped at the end, so the words line up with even addresses. */
    u16_t t = 0;
    ((u8_t*)&t)[1] = *p++;
    sum = t;
    len--;
  }
  while (len >= 32) {
    u64_t w[4];
    memcpy(w, p, sizeof w);
    for (int i = 0; i < 4; ++i) {
      sum += w[i];
      sum += (sum < w[i]); /* end-around carry */
    }
    p += 32;
    len -= 32;
  }
  while (len >= 8) {
    u64_t w;
    memcpy(&w, p, sizeof w);
    sum += w;
    sum += (sum < w);
    p += 8;
    len -= 8;
  }
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  while (len >= 2) {
    u16_t w;
    memcpy(&w, p, sizeof w);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len > 0) {
    u16_t t = 0;
    ((u8_t*)&t)[0] = *p;
    sum += t;
  }
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  if (odd) sum = ((sum & 0xffu) << 8) | (sum >> 8);
  return (u16_t)sum;
}
