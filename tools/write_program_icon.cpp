// Build-machine tool of the Windows cross-build: writes the program's icon
// (the same bytes as "tessaline writeicon") for the executable's resources,
// where the cross-built program itself cannot run.
#include "icon/gem_icon.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_program_icon <file.ico>\n", stderr);
    return 2;
  }
  const std::string ico = icon::programIcon();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(ico.data(), 1, ico.size(), out) == ico.size();
  if (std::fclose(out) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
