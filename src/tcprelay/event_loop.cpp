// clang-format off
#include <utility>  // before Asio: g++ 12 needs std::exchange declared first
// clang-format on
#include "tcprelay/event_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace quelmaris::tcprelay {

ContextAlarm::ContextAlarm(boost::asio::io_context& loop, const Context& ctx,
                           std::function<void()> onEnd)
    : state_(std::make_shared<State>(State{std::move(onEnd)})), watch_(ctx.WithCancel()) {
  thread_ = std::thread([&loop, ctx, watch = watch_, state = state_] {
    watch.Wait();
    if (!ctx.Done()) return;  // the alarm went away first
    // The handler may run after the alarm is gone (or never, if the loop is not run again):
    // it holds the state, and the state says whether anyone still listens.
    boost::asio::post(loop, [state] {
      if (state->armed) state->onEnd();
    });
  });
}

ContextAlarm::~ContextAlarm() {
  state_->armed = false;
  watch_.Cancel();
  thread_.join();
}

bool RunLoopUntil(boost::asio::io_context& loop, const bool& done) {
  // A loop that ran out of work earlier stays stopped until restarted.
  loop.restart();
  while (!done) {
    if (loop.run_one() == 0) return false;
  }
  return true;
}

}  // namespace quelmaris::tcprelay
