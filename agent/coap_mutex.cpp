#include "agent/coap_mutex.h"

namespace infrastructure::coap {

CoapMutex& coapMutex() {
  // Deliberately leaked: the service ends with threads still running, and a static destroyed at
  // exit could be locked by one of them afterwards.
  static CoapMutex* const mutex = new CoapMutex();
  return *mutex;
}

}  // namespace infrastructure::coap
