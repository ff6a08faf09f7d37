// A program built with the resources of quelmaris-windows.exe (its version resource and its
// manifest) that shows what the manifest changes for a process: the ANSI code page, and the
// arguments as the C runtime hands them to main() in that code page. It prints "acp=" and the
// code page, then each argument as lower-case hex of its bytes, one per line.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  std::printf("acp=%u\n", ::GetACP());
  for (int i = 1; i < argc; ++i) {
    for (const char* c = argv[i]; *c != '\0'; ++c) {
      std::printf("%02x", static_cast<unsigned>(static_cast<unsigned char>(*c)));
    }
    std::printf("\n");
  }
  return 0;
}
