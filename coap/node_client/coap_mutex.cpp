#include "coap/node_client/coap_mutex.h"

namespace infrastructure::coap {

std::mutex& coapMutex() {
  // Deliberately leaked: the service ends with threads still running, and a static destroyed at
  // exit could be locked by one of them afterwards.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

}  // namespace infrastructure::coap
