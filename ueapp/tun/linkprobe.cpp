// A program linked as the service program is: it writes the log file named
// by its argument once it runs, and answers the data adapter's index through
// the binding (0 when there is none).
#include <cstdio>
#include <fstream>

#include "ueapp/tun/tun.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream(argv[1]) << "started\n";
  std::printf("%llu\n", static_cast<unsigned long long>(tun::GetDataAdaptorIndex()));
  return 0;
}
