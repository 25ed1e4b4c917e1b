/* ngtcp2 puts a pending acknowledgement into a packet of application data
 * only once the ACK's delay (an eighth of the smoothed RTT) has passed. A
 * relay answers or forwards a frame within microseconds of receiving it, so
 * the answer left without the ACK and ngtcp2's timer sent the ACK in a packet
 * of its own a moment later: a second packet to send, receive and wake up for
 * on every exchange. Sending an ACK early is always allowed (RFC 9000,
 * 13.2.1), but ngtcp2 1.11 keeps the switch for it internal. This file alone
 * is compiled against the internal headers of the ngtcp2 source tree the
 * build links, so the structure it reaches into is the one linked. */
#include "ngtcp2_acktr.h"
#include "ngtcp2_conn.h"

void tolvane_ngtcp2_ack_with_next_packet(ngtcp2_conn *conn) {
  ngtcp2_acktr *acktr = &conn->pktns.acktr;
  if (acktr->flags & NGTCP2_ACKTR_FLAG_ACTIVE_ACK) ngtcp2_acktr_immediate_ack(acktr);
}
