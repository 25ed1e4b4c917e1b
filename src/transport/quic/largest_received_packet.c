/* The largest packet number received in the application data space, or -1
 * before any. Read before and after a packet is processed, it tells whether
 * that packet came late (see DatagramRepeatFilter): ngtcp2 1.11 commits a
 * packet's number only after its frames, and exposes neither. Compiled
 * against the internal headers of the ngtcp2 tree
 * the build links. */
#include <stdint.h>

#include "ngtcp2_conn.h"

int64_t tolvane_ngtcp2_largest_received_packet(ngtcp2_conn *conn) { return conn->pktns.acktr.max_pkt_num; }
