#include "cli/console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace quelmaris::cli {
namespace {

// Flushes both the C and the C++ standard output, so that results written before a fatal
// report or an early exit are not lost when the process ends without unwinding.
void flushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

[[noreturn]] void exitNow(int status) {
  flushStandardOutput();
  std::cerr.flush();
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

void usage() {
  std::fputs(
      "Quelmaris Windows 客户端原型\n"
      "命令: doctor | account | tickets | ticket-create --category <类型> --subject <标题> "
      "--message-stdin | diagnostics | leak-check | protection-readiness | regions | self-test | "
      "login --email <邮箱> | server-test --region <地区> | connect-test --region <地区> | connect "
      "--region <地区> --allow-default-route | renew --allow-default-route | disconnect | status | "
      "logout | version\n",
      stdout);
}

void fatal(const Error& err) {
  flushStandardOutput();
  std::cerr.flush();
  const std::string line = "错误： " + err.Text() + "\n";
  // stderr is unbuffered: one fwrite is one write, so the line cannot be interleaved.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void writeJSON(const JsonValue& value) {
  auto encoded = EncodeJson(value, JsonStyle::Indented);
  if (!encoded) fatal(encoded.error());
  encoded->push_back('\n');
  if (std::fwrite(encoded->data(), 1, encoded->size(), stdout) != encoded->size() ||
      std::fflush(stdout) != 0) {
    fatal(Error::FromSystem(std::error_code(errno, std::generic_category()), "写入标准输出"));
  }
}

void printLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

std::vector<std::string> parseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  auto rest = flags.Parse(args, std::cerr);
  if (!rest) exitNow(rest.error().Is(Condition::HelpRequested) ? 0 : 2);
  return std::move(*rest);
}

}  // namespace quelmaris::cli
