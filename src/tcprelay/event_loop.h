#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"

namespace boost::asio {
class io_context;
}

namespace quelmaris::tcprelay {

// Runs `onEnd` on the event loop's thread once `ctx` ends (canceled or past its deadline), as
// long as the alarm exists: a context has no way to wake a loop by itself, so a thread that
// sleeps until then does it. Create and destroy it on the loop's thread.
class ContextAlarm {
 public:
  ContextAlarm(boost::asio::io_context& loop, const Context& ctx, std::function<void()> onEnd);
  ~ContextAlarm();
  ContextAlarm(const ContextAlarm&) = delete;
  ContextAlarm& operator=(const ContextAlarm&) = delete;

 private:
  struct State {
    std::function<void()> onEnd;
    bool armed = true;  // touched on the loop's thread only
  };
  std::shared_ptr<State> state_;
  Context watch_;
  std::thread thread_;
};

// Runs `loop` on the calling thread until `done` turns true. False when the loop ran out of work
// first, which leaves `done` unset for good.
bool RunLoopUntil(boost::asio::io_context& loop, const bool& done);

}  // namespace quelmaris::tcprelay
