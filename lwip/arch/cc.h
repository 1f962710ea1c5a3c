/* What lwIP asks of the compiler and the platform. */
#ifndef TESSALINE_LWIP_ARCH_CC_H
#define TESSALINE_LWIP_ARCH_CC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Defined in port.c: a failed lwIP assertion is a programming error
 * and ends the process with lwIP's message. */
void tl_lwip_assert(const char* message, const char* file, int line);
/* A seeded generator: lwIP picks local ports with it. */
uint32_t tl_lwip_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) tl_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() tl_lwip_rand()

#endif
