/*
 * Builds a scratch world on disk for tests that run the program against fake command-line tools.
 * FakeWorld creates its folders, links each tool name to one fake program, and keeps the scenario,
 * a list of matching rules with their scripted responses, in world/scenario.json, rewriting it
 * after every change. Calls and State read back world/calls.jsonl, one JSON object per line, and
 * world/state.json, which SetState and SetServiceState also write. ApplyTo and ApplyToProcess
 * point ProgramFiles, LOCALAPPDATA, QUELMARIS_FAKE_WORLD and PATH at the world, either in an
 * Environment or in the process itself through a ScopedEnvironment that restores the old values
 * when destroyed.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fake_tools.h"

namespace quelmaris::testsupport {
namespace {

namespace fs = std::filesystem;

// Whole file as raw bytes; a file that cannot be opened gives empty text, which readJson and Calls
// treat as no data yet.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a sibling .tmp file and renames it over the target, so anyone reading the path sees
// either the old content or the whole new content, never a half-written file.
void writeAll(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Checked while the stream is still open; on failure the target keeps its old content.
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, path);
}

nlohmann::json readJson(const std::string& path) {
  std::string text = readAll(path);
  // A missing or empty state file reads as an empty object, so getters such as ServiceState and
  // Routes work before anything was written.
  if (text.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(text);
}

std::string fromHex(const std::string& hex) {
  std::string out;
  // Two hex digits per byte; with an odd length the last digit is dropped, so "0a1" gives the
  // single byte 0x0a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::optional<std::string> currentValue(const std::string& name) {
  // Keeps an unset variable (nullopt) apart from one set to empty text, so ScopedEnvironment can
  // restore either case exactly.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

FakeResponse FakeResponse::Output(std::string out, int exitCode) {
  FakeResponse r;
  r.out = std::move(out);
  r.exitCode = exitCode;
  return r;
}

FakeResponse FakeResponse::Failure(int exitCode, std::string out, std::string err) {
  FakeResponse r;
  r.out = std::move(out);
  r.err = std::move(err);
  r.exitCode = exitCode;
  return r;
}

// Only the builtin flag is set; output, error text and exit code stay unset and are left out of
// the JSON.
FakeResponse FakeResponse::Builtin() {
  FakeResponse r;
  r.builtin = true;
  return r;
}

// Writes only what was set: unset optionals, a zero sleep, a false builtin flag and a null
// setState produce no key at all rather than a default value.
nlohmann::json FakeResponse::ToJson() const {
  nlohmann::json j = nlohmann::json::object();
  if (out) j["stdout"] = *out;
  if (err) j["stderr"] = *err;
  if (exitCode) j["exitCode"] = *exitCode;
  if (sleepMs > 0) j["sleepMs"] = sleepMs;
  if (builtin) j["builtin"] = true;
  if (!setState.is_null()) j["setState"] = setState;
  return j;
}

// Restores in reverse order of Set, so a variable set twice ends with the value it had before the
// first Set.
ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnvironment::ScopedEnvironment(ScopedEnvironment&& other) noexcept
    : saved_(std::move(other.saved_)) {
  // Clearing the moved-from list keeps its destructor from restoring the same variables a second
  // time.
  other.saved_.clear();
}

void ScopedEnvironment::Set(const std::string& name, const std::optional<std::string>& value) {
  // The current value is saved before every change, even for a name already saved; the reverse
  // restore relies on one entry per Set.
  saved_.emplace_back(name, currentValue(name));
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// Starts with an empty rule list and writes it at once, so a tool call made before any Answer
// still finds a valid scenario file.
FakeWorld::FakeWorld() : scenario_({{"rules", nlohmann::json::array()}}) {
  for (const auto& dir : {WorldDir(), ProgramFiles(), LocalAppData(), BinDir()}) {
    fs::create_directories(dir);
  }
  WriteScenario();
}

std::string FakeWorld::FakeProgram() {
  // The environment variable wins over the build-time macro of the same name; with neither, every
  // install of a fake tool throws.
  if (auto fromEnv = currentValue("QUELMARIS_FAKE_TOOL")) return *fromEnv;
#ifdef QUELMARIS_FAKE_TOOL
  return QUELMARIS_FAKE_TOOL;
#else
  throw std::runtime_error("the fake tool's path is unknown: set QUELMARIS_FAKE_TOOL");
#endif
}

std::string FakeWorld::InstallFakeAs(const std::string& dir, const std::string& name) {
  fs::create_directories(dir);
  const std::string path = (fs::path(dir) / name).string();
  // Removing any old entry first lets a tool be installed again, since create_symlink fails when
  // the path already exists.
  fs::remove(path);
  fs::create_symlink(FakeProgram(), path);
  return path;
}

void FakeWorld::InstallWireGuard(WireGuardPlace place) {
  const std::string base = place == WireGuardPlace::ProgramFiles ? ProgramFiles() : LocalAppData();
  const std::string dir = (fs::path(base) / "WireGuard").string();
  InstallFakeAs(dir, "wireguard.exe");
  InstallFakeAs(dir, "wg.exe");
}

void FakeWorld::InstallSystemTools() {
  for (const char* name : {"sc.exe", "icacls.exe", "powershell.exe"}) InstallFakeAs(BinDir(), name);
}

// Rules are appended in call order and the whole scenario is rewritten after each one, so rules
// added mid-test apply to later calls; returning *this lets calls chain.
FakeWorld& FakeWorld::addRule(nlohmann::json rule, std::vector<FakeResponse> responses) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : responses) list.push_back(r.ToJson());
  rule["responses"] = list;
  scenario_["rules"].push_back(rule);
  WriteScenario();
  return *this;
}

// Answer, AnswerPrefix and AnswerContaining differ only in the key that holds the match: args,
// argsPrefix or argsContain.
FakeWorld& FakeWorld::Answer(const std::string& tool, std::vector<std::string> args,
                             std::vector<FakeResponse> responses) {
  return addRule({{"tool", tool}, {"args", args}}, std::move(responses));
}

FakeWorld& FakeWorld::AnswerPrefix(const std::string& tool, std::vector<std::string> prefix,
                                   std::vector<FakeResponse> responses) {
  return addRule({{"tool", tool}, {"argsPrefix", prefix}}, std::move(responses));
}

FakeWorld& FakeWorld::AnswerContaining(const std::string& tool, const std::string& needle,
                                       std::vector<FakeResponse> responses) {
  return addRule({{"tool", tool}, {"argsContain", needle}}, std::move(responses));
}

void FakeWorld::WriteScenario() const {
  writeAll(root_.Join("world/scenario.json"), scenario_.dump(2));
}

nlohmann::json FakeWorld::State() const { return readJson(root_.Join("world/state.json")); }

void FakeWorld::SetState(const nlohmann::json& state) const {
  writeAll(root_.Join("world/state.json"), state.dump(2));
}

std::string FakeWorld::ServiceState(const std::string& service) const {
  auto state = State();
  // Empty text when there is no services object or the service has no entry.
  if (!state.contains("services") || !state["services"].is_object()) return "";
  return state["services"].value(service, "");
}

void FakeWorld::SetServiceState(const std::string& value, const std::string& service) const {
  auto state = State();
  // An empty value removes the service's entry, which ServiceState then reports as empty text
  // again.
  if (value.empty()) {
    if (state.contains("services")) state["services"].erase(service);
  } else {
    state["services"][service] = value;
  }
  SetState(state);
}

std::vector<std::string> FakeWorld::Routes() const {
  auto state = State();
  if (!state.contains("routes")) return {};
  return state["routes"].get<std::vector<std::string>>();
}

std::optional<std::string> FakeWorld::InstalledConfig(const std::string& tunnel) const {
  const std::string path = root_.Join("world/installed/" + tunnel + ".conf");
  // nullopt when no configuration for that tunnel is installed in the world.
  if (!fs::exists(path)) return std::nullopt;
  return readAll(path);
}

std::vector<FakeCall> FakeWorld::Calls() const {
  std::vector<FakeCall> calls;
  std::istringstream lines(readAll(root_.Join("world/calls.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    // Blank lines, such as the one after a trailing newline, are skipped; every other line must
    // hold tool, program, args and stdinHex, while env may be absent.
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    calls.push_back(FakeCall{j.at("tool").get<std::string>(), j.at("program").get<std::string>(),
                             j.at("args").get<std::vector<std::string>>(),
                             fromHex(j.at("stdinHex").get<std::string>()),
                             j.value("env", std::map<std::string, std::string>{})});
  }
  return calls;
}

std::vector<FakeCall> FakeWorld::CallsOf(const std::string& tool) const {
  std::vector<FakeCall> out;
  for (auto& call : Calls()) {
    if (call.tool == tool) out.push_back(std::move(call));
  }
  return out;
}

// With the log gone, Calls returns an empty list until the next call is logged.
void FakeWorld::ClearCalls() const { fs::remove(root_.Join("world/calls.jsonl")); }

void FakeWorld::ApplyTo(Environment& env) const {
  env.Set("ProgramFiles", ProgramFiles());
  env.Set("LOCALAPPDATA", LocalAppData());
  env.Set("QUELMARIS_FAKE_WORLD", WorldDir());
  auto path = env.Get("PATH");
  // BinDir goes first so the fake tools are found before real ones; an unset or empty PATH adds no
  // colon, giving just BinDir.
  env.Set("PATH", BinDir() + (path && !path->empty() ? ":" + *path : ""));
}

ScopedEnvironment FakeWorld::ApplyToProcess() const {
  // The returned object holds the saved values; destroying it undoes all four changes in reverse
  // order.
  ScopedEnvironment scoped;
  scoped.Set("ProgramFiles", ProgramFiles());
  scoped.Set("LOCALAPPDATA", LocalAppData());
  scoped.Set("QUELMARIS_FAKE_WORLD", WorldDir());
  auto path = currentValue("PATH");
  scoped.Set("PATH", BinDir() + (path && !path->empty() ? ":" + *path : ""));
  return scoped;
}

}  // namespace quelmaris::testsupport
