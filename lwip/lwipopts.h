/* lwIP's options for the user-space stack on the tunnel address. C, because
 * lwIP's own sources include it too. */
#ifndef TESSALINE_LWIPOPTS_H
#define TESSALINE_LWIPOPTS_H

/* No OS layer: lwIP runs on the program's io thread, which feeds it packets,
 * calls its timers and takes its output. No lwIP thread, no core lock. */
#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* One point-to-point interface with no link layer, IPv4 only (the tunnel
 * address is IPv4; nothing dials IPv6 through it). */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_DNS 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

/* Memory from the C heap, never fixed pools: no connection cap, and what a
 * connection holds is bounded by its windows. */
#define MEM_LIBC_MALLOC 1
#define mem_clib_malloc tl_lwip_malloc
#define mem_clib_calloc tl_lwip_calloc
#define mem_clib_free tl_lwip_free
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0
#define MEM_ALIGNMENT 8
/* Only lwIP's own code may use the pool; size its elements for a whole
 * tunnel packet all the same. */
#define PBUF_POOL_BUFSIZE LWIP_MEM_ALIGN_SIZE(1280 + 40)

/* TCP for a long, fat tunnel: the daemon is tens of milliseconds away, and
 * one connection moves at most window / round trip (2 MiB at 20 ms is about
 * 100 MB/s).
 *
 * Memory, worst case per connection: received data not yet read by the
 * local side, in order or not, stays within the receive window (2 MiB of
 * data, about 2.2 MiB with each packet's pbuf and headers); data written
 * and not yet acknowledged stays within the send buffer (2 MiB, about
 * 2.2 MiB in full-sized segments; a writer of tiny pieces to a peer that
 * never acknowledges is bounded by TCP_SND_QUEUELEN segments instead,
 * about 9 MiB). So about 4.4 MiB per connection moving data both ways at
 * full windows, about 880 MiB for 200 such connections; an idle connection
 * holds a pcb (about 200 bytes). The device's outbound ring is one fixed
 * 640 KiB for the whole stack. */
#define LWIP_TCP 1
#define TCP_MSS (1280 - 40) /* the tunnel's MTU less IPv4 and TCP headers */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6 /* 65535 << 6 is just under 4 MiB */
#define TCP_WND (2 * 1024 * 1024)
#define TCP_SND_BUF (2 * 1024 * 1024)
/* Segments and pbufs in a full send buffer, with room for small writes. */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* Only lwIP's socket layers read these (not built); kept valid. */
#define TCP_SNDLOWAT (4 * TCP_MSS)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
/* In-order data is acknowledged as a kernel with receive offload does: a
 * batch of packets fed in one turn of the io thread (one read from the
 * tunnel) gets one ACK when the turn ends (the stack's device flushes the
 * connections marked here), instead of an outbound packet for every two
 * inbound ones. A lone segment keeps lwIP's delayed ACK, so an answer can
 * carry it. */
#define TL_TF_ACK_OWED 0x8000U /* a flag bit lwIP leaves free */
#define tcp_ack(pcb)                      \
  do {                                    \
    if ((pcb)->flags & TF_ACK_DELAY) {    \
      tcp_set_flags(pcb, TL_TF_ACK_OWED); \
    } else {                              \
      tcp_set_flags(pcb, TF_ACK_DELAY);   \
    }                                     \
  } while (0)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 0
/* Each segment is one pbuf, so an outbound packet is copied out in one go. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1
/* Every byte of every segment is summed: eight bytes a step, and while it
 * is copied in rather than in a second pass (port.c). */
#define LWIP_CHKSUM tl_lwip_chksum
#define LWIP_CHKSUM_COPY(dst, src, len) tl_lwip_chksum_copy(dst, src, len)
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
/* No htons/htonl macros: they would rename the socket headers' own
 * declarations (winsock2.h comes after lwIP's headers through Asio). */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

#endif
