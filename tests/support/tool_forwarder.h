#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace quelmaris::testsupport {

// The Linux side of the fake tools for a Windows program under Wine: the Windows shim
// (tests/fake_tool_shim) that stands at each tool's place sends its command line and standard
// input here over loopback TCP; the forwarder runs the fake tool (quelmaris_fake_tool) under the
// program name the shim was started with, in the fake world `worldDir`, and sends back its
// output and exit code. Windows paths in the arguments are found through `dosDevices`
// ("<WINEPREFIX>/dosdevices"). The wire format is described in the shim's source.
class ToolForwarder {
 public:
  ToolForwarder(std::string worldDir, std::string dosDevices);
  ~ToolForwarder();
  ToolForwarder(const ToolForwarder&) = delete;
  ToolForwarder& operator=(const ToolForwarder&) = delete;

  // "127.0.0.1:<port>", for QUELMARIS_FAKE_TOOL_ADDRESS.
  std::string Address() const;

 private:
  void acceptLoop();
  void serve(int client) const;

  Environment toolEnv_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> threads_;
};

}  // namespace quelmaris::testsupport
