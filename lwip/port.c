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

/* The Internet checksum: 32-bit words summed into a 64-bit total, which
 * cannot overflow below 2^32 words, so the loop needs no carries and the
 * compiler can vectorise it; the total folds to the same 16 bits as
 * lwIP's 16-bit sum. Words count from the start of the data whatever its
 * alignment (the loads are memcpys). Hand-written because lwIP's best
 * routine takes a branch per four bytes and sums a segment in a second
 * pass over memory. */
static u16_t fold(u64_t sum) {
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return (u16_t)sum;
}

static u64_t sum_words(const u8_t* restrict p, size_t n) {
  u64_t sum = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    u32_t w;
    memcpy(&w, p + i, 4);
    sum += w;
  }
  const size_t rest = n % 4;
  if (rest > 0) {
    u32_t w = 0;
    memcpy(&w, p + n - rest, rest); /* the rest of the word stays zero */
    sum += w;
  }
  return sum;
}

uint16_t tl_lwip_chksum(const void* data, int len) {
  return fold(sum_words((const u8_t*)data, len > 0 ? (size_t)len : 0));
}

/* Copies and sums in one pass while the bytes are in registers anyway. */
uint16_t tl_lwip_chksum_copy(void* dst, const void* src, uint16_t len) {
  const u8_t* restrict s = (const u8_t*)src;
  u8_t* restrict d = (u8_t*)dst;
  const size_t n = len;
  u64_t sum = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    u32_t w;
    memcpy(&w, s + i, 4);
    memcpy(d + i, &w, 4);
    sum += w;
  }
  if (i < n) {
    u32_t w = 0;
    memcpy(&w, s + i, n - i);
    memcpy(d + i, s + i, n - i);
    sum += w;
  }
  return fold(sum);
}

/* Packet-sized blocks freed by lwIP wait here for the next segment or
 * packet instead of going back to malloc, whose bins make a block of this
 * size cost more than the rest of its handling. Each block carries its
 * class in a header. lwIP runs on one thread at a time (NO_SYS, the stack's
 * io thread), so the list needs no lock. Hand-written: it is a free list. */
#define BLOCK_HEADER 16u /* keeps the 16-byte alignment malloc gives */
#define PACKET_BLOCK 1536u
#if defined(__SANITIZE_ADDRESS__)
#define KEPT_BLOCKS 0u /* every block back to malloc, so ASan sees a stale one */
#else
#define KEPT_BLOCKS 1024u /* 1.5 MiB at most kept after a burst */
#endif

struct free_block {
  struct free_block* next;
};
static struct free_block* free_blocks;
static size_t free_count;

void* tl_lwip_malloc(size_t size) {
  u8_t* block;
  const int packet = size <= PACKET_BLOCK - BLOCK_HEADER;
  if (packet && free_blocks != NULL) {
    block = (u8_t*)free_blocks;
    free_blocks = free_blocks->next;
    --free_count;
  } else {
    if (size > (size_t)-1 - BLOCK_HEADER) return NULL;
    block = (u8_t*)malloc(packet ? PACKET_BLOCK : BLOCK_HEADER + size);
    if (block == NULL) return NULL;
  }
  block[0] = (u8_t)packet;
  return block + BLOCK_HEADER;
}

void* tl_lwip_calloc(size_t count, size_t size) {
  if (size != 0 && count > ((size_t)-1 - BLOCK_HEADER) / size) return NULL;
  void* p = tl_lwip_malloc(count * size);
  if (p != NULL) memset(p, 0, count * size);
  return p;
}

void tl_lwip_free(void* p) {
  if (p == NULL) return;
  u8_t* block = (u8_t*)p - BLOCK_HEADER;
  if (block[0] && free_count < KEPT_BLOCKS) {
    struct free_block* f = (struct free_block*)(void*)block;
    f->next = free_blocks;
    free_blocks = f;
    ++free_count;
    return;
  }
  free(block);
}
