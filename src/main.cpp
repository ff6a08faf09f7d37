#include "cli/main.h"

int main(int argc, char** argv) { return quelmaris::cli::Main(argc, argv); }
