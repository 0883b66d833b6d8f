// kvx-area: what a message area holds.
//   kvx-area list [--squish|--jam|--msg] PATH
//   kvx-area show [--squish|--jam|--msg] PATH N
// N is the area's own number (file number, or Squish or JAM message position). Exit
// codes: 0 done, 1 the area cannot be read, 2 bad arguments or no message N.
#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "kvx_areaview.h"

namespace {
int Usage() {
  std::cerr << "usage: kvx-area list [--squish|--jam|--msg] PATH\n"
               "       kvx-area show [--squish|--jam|--msg] PATH N\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_CTYPE, "");
  kvx::AreaViewOptions opt;
  opt.utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  int i = 2;
  if (strcmp(argv[i], "--squish") == 0 || strcmp(argv[i], "--msg") == 0 ||
      strcmp(argv[i], "--jam") == 0) {
    opt.format = argv[i][2] == 's'   ? kvx::AreaFormat::kSquish
                 : argv[i][2] == 'j' ? kvx::AreaFormat::kJam
                                     : kvx::AreaFormat::kMsg;
    ++i;
  }
  if (cmd == "list" && argc == i + 1) return kvx::AreaList(std::cout, std::cerr, argv[i], opt, {});
  if (cmd == "show" && argc == i + 2) {
    char* end = nullptr;
    unsigned long n = strtoul(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || n == 0 || n > 0xFFFFFFFEul) return Usage();
    return kvx::AreaShow(std::cout, std::cerr, argv[i], uint32_t(n), opt);
  }
  return Usage();
}
