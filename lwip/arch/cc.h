/* What lwIP asks of the compiler and the platform. */
#ifndef TESSALINE_LWIP_ARCH_CC_H
#define TESSALINE_LWIP_ARCH_CC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defined in port.c: a failed lwIP assertion is a programming error
 * and ends the process with lwIP's message. */
void tl_lwip_assert(const char* message, const char* file, int line);
/* A seeded generator: lwIP picks local ports with it. */
uint32_t tl_lwip_rand(void);

/* The Internet checksum of len bytes at data, folded to 16 bits in host
 * order and not inverted, as lwIP's own routines return it; the second
 * copies the bytes to dst as it sums them. Any alignment. */
uint16_t tl_lwip_chksum(const void* data, int len);
uint16_t tl_lwip_chksum_copy(void* dst, const void* src, uint16_t len);

/* lwIP's heap: packet-sized blocks are kept for reuse (every segment and
 * every received packet takes one), everything else comes from malloc. */
void* tl_lwip_malloc(size_t size);
void* tl_lwip_calloc(size_t count, size_t size);
void tl_lwip_free(void* block);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) tl_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() tl_lwip_rand()

/* Byte order through the compiler: lwIP's own conversions are calls into
 * another file, made several times for every segment. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define lwip_htons(x) ((uint16_t)__builtin_bswap16((uint16_t)(x)))
#define lwip_htonl(x) ((uint32_t)__builtin_bswap32((uint32_t)(x)))
#endif

#endif
