// One program that answers as wireguard.exe, wg.exe, sc.exe, icacls.exe and powershell.exe,
// chosen by the name it was started under. The scenario format is described in
// support/fake_tools.h.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "world.h"

extern char** environ;

namespace quelmaris::faketool {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads standard input to end of file and retries reads that a signal interrupted. Any other read
// error stops reading and keeps what was read so far. Input left open without end of file keeps
// the start waiting here.
std::string readInput() {
  std::string input;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) {
      input.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return input;
  }
}

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// Every condition the rule gives must hold: the tool name (compared lower-cased), the exact
// arguments, a leading run of arguments, and a substring of any one argument. A rule that gives
// only a tool matches every start of that tool, and a rule that is not an object never matches.
bool ruleMatches(const nlohmann::json& rule, const Invocation& call) {
  if (!rule.is_object() || lower(rule.value("tool", "")) != call.tool) return false;
  if (rule.contains("args")) {
    if (rule["args"].get<std::vector<std::string>>() != call.args) return false;
  }
  if (rule.contains("argsPrefix")) {
    auto prefix = rule["argsPrefix"].get<std::vector<std::string>>();
    if (prefix.size() > call.args.size() ||
        !std::equal(prefix.begin(), prefix.end(), call.args.begin())) {
      return false;
    }
  }
  if (rule.contains("argsContain")) {
    auto needle = rule["argsContain"].get<std::string>();
    if (std::none_of(call.args.begin(), call.args.end(),
                     [&](const std::string& a) { return contains(a, needle); })) {
      return false;
    }
  }
  return true;
}

Answer scripted(World& world, const nlohmann::json& response, const Invocation& call) {
  // The state patch is applied before the built-in runs, so the built-in sees it. Any field the
  // response gives then overrides the built-in's answer, one field at a time.
  if (response.contains("setState")) world.State().merge_patch(response["setState"]);
  Answer answer;
  if (response.value("builtin", false)) answer = RunBuiltin(world, call);
  answer.out = response.value("stdout", answer.out);
  answer.err = response.value("stderr", answer.err);
  answer.exitCode = response.value("exitCode", answer.exitCode);
  answer.sleepMs = response.value("sleepMs", 0L);
  return answer;
}

Answer answerFor(World& world, const Invocation& call) {
  const auto& rules = world.Scenario().value("rules", nlohmann::json::array());
  // The first matching rule wins, in scenario order.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!ruleMatches(rule, call)) continue;
    // Calls are counted per rule index in the saved state, so the count carries across separate
    // starts of the program.
    auto& counts = world.State()["ruleCalls"];
    if (!counts.is_object()) counts = nlohmann::json::object();
    const std::string key = std::to_string(i);
    const std::size_t seen = counts.value(key, std::size_t{0});
    counts[key] = seen + 1;
    if (rule.contains("responses") && rule["responses"].is_array() && !rule["responses"].empty()) {
      const auto& list = rule["responses"];
      // The nth call gets the nth response, and every later call gets the last one: with two
      // responses, the third call uses min(2, 1) = 1.
      return scripted(world, list[std::min(seen, list.size() - 1)], call);
    }
    return scripted(world, rule.value("response", nlohmann::json::object()), call);
  }
  return RunBuiltin(world, call);
}

}  // namespace
}  // namespace quelmaris::faketool

int main(int argc, char** argv) {
  using namespace quelmaris::faketool;
  const char* dir = std::getenv("QUELMARIS_FAKE_WORLD");
  if (dir == nullptr || *dir == '\0') {
    std::cerr << "fake tool: QUELMARIS_FAKE_WORLD is not set\n";
    return 97;
  }
  const long long startUs = MonotonicMicros();
  Invocation call;
  call.program = argc > 0 ? argv[0] : "";
  call.tool = lower(baseName(call.program));
  // Takes the arguments after the program name; std::min stops an argc of 0 from reading before
  // argv.
  call.args.assign(argv + std::min(argc, 1), argv + argc);
  call.input = readInput();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos) call.env[text.substr(0, eq)] = text.substr(eq + 1);
  }

  Answer answer;
  bool timed = false;
  try {
    World world(dir);
    // The start is logged before the check below, so rejected starts still appear in calls.jsonl.
    world.Log(call);
    timed = world.Scenario().value("recordTimings", false);
    // Checked before any scripted rule: a start the program must never make fails every test
    // that makes it, whatever answer the test scripted.
    if (const std::string why = Unexpected(call); !why.empty()) {
      std::cerr << "fake tool: unexpected start of " << call.tool << ": " << why << "\n";
      return 94;
    }
    answer = answerFor(world, call);
    // State is saved only on this path. The World and its lock go out of scope right after, so the
    // sleep and the output below happen without holding the lock.
    world.SaveState();
  } catch (const std::exception& e) {
    // A scenario the test wrote wrongly: say so instead of dying on an uncaught exception.
    std::cerr << "fake tool: bad scenario or state: " << e.what() << "\n";
    return 96;
  }
  if (answer.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.sleepMs));
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  std::fflush(stderr);
  // endUs is taken after any sleep and after both outputs are flushed.
  if (timed) LogTiming(dir, call, startUs, MonotonicMicros());
  return answer.exitCode;
}
