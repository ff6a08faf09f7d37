/*
 * The function-local static runs WSAStartup 2.2 once; later calls return that first result.
 */
#include <winsock2.h>

#include "tcprelay/winsock.h"

namespace quelmaris::tcprelay {

bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace quelmaris::tcprelay
