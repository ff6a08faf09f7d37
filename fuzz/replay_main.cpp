// Runs inputs through a fuzz target's entry point without libFuzzer, so that the normal build
// proves that no input of the checked-in corpus (crash reproducers included) fails any more.
//
//   <target>_replay [--repeat N] <file or directory>...
//
// A directory stands for every regular file directly inside it. The target ends the process
// (abort or trap) when an input breaks one of its rules, which fails the test. --repeat runs the
// whole set N times, to time a build's instrumentation without libFuzzer's own work.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The input that is running, named on standard error when the target ends the process.
std::string current;

extern "C" void nameInput(int signal) {
  static constexpr char kPrefix[] = "\nfailing input: ";
  (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  (void)!write(STDERR_FILENO, current.data(), current.size());
  (void)!write(STDERR_FILENO, "\n", 1);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::vector<char> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> inputsOf(const fs::path& arg) {
  std::error_code ec;
  if (!fs::is_directory(arg, ec)) return {arg};
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(arg)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  long repeat = 1;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1L, std::strtol(argv[++i], nullptr, 10));
      continue;
    }
    const auto found = inputsOf(arg);
    files.insert(files.end(), found.begin(), found.end());
  }
  if (files.empty()) {
    std::cerr << "usage: " << argv[0] << " [--repeat N] <file or directory>...\n"
              << "no input found\n";
    return 2;
  }

  for (int signal : {SIGABRT, SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGTRAP}) {
    std::signal(signal, nameInput);
  }
  std::vector<std::vector<char>> inputs;
  inputs.reserve(files.size());
  for (const auto& file : files) inputs.push_back(readAll(file));
  for (long round = 0; round < repeat; ++round) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      current = files[i].string();
      // A copy of exactly the input's size, so that reading one byte past it is caught.
      const auto& input = inputs[i];
      std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
      std::copy(input.begin(), input.end(), copy.get());
      LLVMFuzzerTestOneInput(copy.get(), input.size());
    }
  }
  std::cout << inputs.size() << " inputs";
  if (repeat > 1) std::cout << " x " << repeat;
  std::cout << " ran\n";
  return 0;
}
