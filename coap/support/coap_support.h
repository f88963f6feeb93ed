// Support library of the CoAP layer, one header a concern:
//   coap_time.h    time values and monotonic deadlines (Timespec_*, Clock_*)
//   sock_addr.h    socket-address helpers (SockAddr_*)
//   coap_log.h     the layer's own log on standard error (Coap_Log*)
//   text_util.h    small text helpers (Util_*)
//   byte_buffer.h  the growable byte buffer (ByteBuffer_*)
//   hash_table.h   the open-addressing hash table under the reply cache, the register of waiting
//                  response handlers and the sliding windows (HashTable_*)
// This header brings them all; a file that needs one concern may include just that one.
//
// Like the rest of the layer these are plain functions named with their type as prefix. Functions
// that can fail answer 0 / -1 (or a pointer / NULL) and leave the reason in errno. Nothing here
// takes a lock; the only process-wide state is the CoAP log level. The concerns do not call one
// another.
#pragma once

#include "coap/support/byte_buffer.h"
#include "coap/support/coap_log.h"
#include "coap/support/coap_time.h"
#include "coap/support/hash_table.h"
#include "coap/support/sock_addr.h"
#include "coap/support/text_util.h"
