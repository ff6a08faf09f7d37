/*
 * Writes the command line's output and ends the process: usage text, fatal error lines, JSON
 * results, plain lines and flag-parsing outcomes. Every exit path flushes the C++ and C output
 * streams first and then calls std::_Exit. That call skips destructors and atexit handlers, so
 * buffered output would otherwise be lost. Writes go through sys::WriteStandard, and only
 * writeJSONLine reports their failure.
 */
#include "cli/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <system_error>

#include "sys/console_io.h"

namespace quelmaris::cli {
namespace {

// Flushes both the C and the C++ standard output, so that results written before a fatal
// report or an early exit are not lost when the process ends without unwinding.
void flushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

void exitNow(int status) {
  flushStandardOutput();
  // Standard error is flushed as well, since _Exit does not flush stdio buffers.
  std::cerr.flush();
  std::fflush(stderr);
  std::_Exit(status);
}

void usage() {
  (void)sys::WriteStandard(
      sys::StandardStream::Output,
      "Quelmaris Windows 客户端原型\n"
      "命令: doctor | account | tickets | ticket-create --category <类型> --subject <标题> "
      "--message-stdin | diagnostics | leak-check | protection-readiness | regions | self-test | "
      "login --email <邮箱> | server-test --region <地区> | connect-test --region <地区> | connect "
      "--region <地区> --allow-default-route | renew --allow-default-route | disconnect | status | "
      "logout | version\n");
}

void fatal(const Error& err) {
  flushStandardOutput();
  std::cerr.flush();
  const std::string line = "错误： " + err.Text() + "\n";
  // One write, so the line cannot be interleaved with another process's output.
  (void)sys::WriteStandard(sys::StandardStream::Error, line);
  // Every fatal error exits with status 1; flag errors use 2 and help 0 through exitNow.
  std::_Exit(1);
}

Status writeJSONLine(const JsonValue& value, JsonStyle style) {
  auto encoded = EncodeJson(value, style);
  if (!encoded) return std::move(encoded.error());
  encoded->push_back('\n');
  if (!sys::WriteStandard(sys::StandardStream::Output, *encoded)) {
    return Error::FromSystem(std::error_code(errno, std::generic_category()), "写入标准输出");
  }
  return std::nullopt;
}

void writeJSON(const JsonValue& value) {
  if (auto err = writeJSONLine(value, JsonStyle::Indented)) fatal(*err);
}

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)sys::WriteStandard(sys::StandardStream::Output, line);
}

void exitOnFlagError(const Status& parsed, std::string_view messages) {
  if (!messages.empty()) (void)sys::WriteStandard(sys::StandardStream::Error, messages);
  // Messages are written before the check, so help or error text shows either way. A parse failure
  // exits with 0 when help was asked for and 2 otherwise; success returns.
  if (parsed) exitNow(parsed->Is(Condition::HelpRequested) ? 0 : 2);
}

std::vector<std::string> parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  std::ostringstream messages;
  auto rest = flags.Parse(args, messages);
  // On failure exitOnFlagError never returns, so *rest is dereferenced only after a successful
  // parse.
  exitOnFlagError(rest ? Status() : Status(rest.error()), messages.view());
  return std::move(*rest);
}

}  // namespace quelmaris::cli
