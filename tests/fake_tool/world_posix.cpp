/*
 * Manages the shared files of the fake's world directory and the helpers around them. A World
 * takes an exclusive flock on "lock" when constructed and holds it until it is destroyed. It reads
 * scenario.json and state.json as JSON objects and lets the caller change the state, which
 * SaveState writes back. Log and LogTiming append one JSON line per start to calls.jsonl and
 * timings.jsonl. HostPath maps drive-letter paths onto Wine's drive links.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/hex_text.h"
#include "world.h"

namespace quelmaris::faketool {
namespace {

// A missing, empty or unparseable file reads as an empty object.
nlohmann::json readJson(const std::string& path) {
  std::string text;
  if (!ReadWholeFile(path, text) || text.empty()) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

}  // namespace

std::string HostPath(const std::string& path) {
  const char* devices = std::getenv("QUELMARIS_FAKE_DOS_DEVICES");
  const bool dosPath = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (devices == nullptr || *devices == '\0' || !dosPath) return path;
  std::string host = std::string(devices) + "/" +
                     static_cast<char>(std::tolower(static_cast<unsigned char>(path[0]))) + ":";
  for (std::size_t i = 2; i < path.size(); ++i) host.push_back(path[i] == '\\' ? '/' : path[i]);
  return host;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

World::World(std::string dir) : dir_(std::move(dir)) {
  lockFd_ = ::open(Path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Blocks until every other start has released the lock. If the file cannot be opened,
  // construction carries on without a lock.
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
  scenario_ = readJson(Path("scenario.json"));
  state_ = readJson(Path("state.json"));
  if (!scenario_.is_object()) scenario_ = nlohmann::json::object();
  if (!state_.is_object()) state_ = nlohmann::json::object();
}

World::~World() {
  // Closing the descriptor releases the flock.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void World::Log(const Invocation& call) {
  nlohmann::json entry = {{"tool", call.tool},
                          {"program", call.program},
                          {"args", call.args},
                          {"stdinHex", testsupport::HexText(call.input)},
                          {"env", call.env}};
  std::ofstream out(Path("calls.jsonl"), std::ios::binary | std::ios::app);
  // The replace handler turns invalid UTF-8 in arguments or environment into replacement
  // characters instead of throwing. Standard input is stored as hex, so its bytes are kept whole.
  out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

long long MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LogTiming(const std::string& dir, const Invocation& call, long long startUs, long long endUs) {
  const nlohmann::json entry = {
      {"tool", call.tool}, {"args", call.args}, {"startUs", startUs}, {"endUs", endUs}};
  const std::string line =
      entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write to a file opened for appending: starts that end at the same time never mix lines.
  const int fd =
      ::open((dir + "/timings.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void World::SaveState() {
  // The state is written whole to a temporary file and then renamed over state.json, so a reader
  // sees either the old state or the new one and never a partial file.
  WriteWholeFile(Path("state.json.tmp"), state_.dump(2));
  ::rename(Path("state.json.tmp").c_str(), Path("state.json").c_str());
}

}  // namespace quelmaris::faketool
