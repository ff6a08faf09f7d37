/*
 * Starts Winsock 2.2 on the first call only; every later call returns that first outcome.
 */
#include <winsock2.h>

#include "sys/winsock.h"

namespace quelmaris::sys {

bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace quelmaris::sys
