// speedsrv: a local stand-in for a public speed-test server, for trying the
// client's speed test by hand. See --help.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tools/speedsrv/speedsrv.h"

namespace {

const char* const kHelp = R"(usage: speedsrv [options]

Serves the speed-test line protocol on 127.0.0.1 and a free port until SIGINT
or SIGTERM, and prints "port <n>" once it listens.

  --fault NAME        answer with a scripted fault: none, refuse, silent,
                      pong-word, pong-alone, pang, short-block,
                      early-line-feed, no-ok, close-mid-block
  --settings-xml IP   print the client-settings answer for IP and exit
  --help              this text
)";

// The handler only sets this flag, because little else may be done inside a signal handler. The
// loop at the end of main polls it, and the shutdown itself runs on the main thread, where joining
// threads and taking locks is allowed.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string, speedsrv::Fault> faults = {{"none", speedsrv::Fault::None},
                                                         {"refuse", speedsrv::Fault::Refuse},
                                                         {"silent", speedsrv::Fault::Silent},
                                                         {"pong-word", speedsrv::Fault::PongWord},
                                                         {"pong-alone", speedsrv::Fault::PongAlone},
                                                         {"pang", speedsrv::Fault::Pang},
                                                         {"short-block", speedsrv::Fault::ShortBlock},
                                                         {"early-line-feed", speedsrv::Fault::EarlyLineFeed},
                                                         {"no-ok", speedsrv::Fault::NoOk},
                                                         {"close-mid-block", speedsrv::Fault::CloseMidBlock}};
  speedsrv::Fault fault = speedsrv::Fault::None;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    // An option given last without its value fails the `i + 1 < argc` test and ends up at the
    // unknown-argument message with exit code 2. After `++i`, argv[i] is the value, which is what
    // the error below prints.
    if (a == "--fault" && i + 1 < argc) {
      auto it = faults.find(argv[++i]);
      if (it == faults.end()) {
        std::fprintf(stderr, "speedsrv: unknown fault %s\n(see speedsrv --help)\n", argv[i]);
        return 2;
      }
      fault = it->second;
      continue;
    }
    // Prints and leaves at once, so later arguments are not looked at and no server is started.
    if (a == "--settings-xml" && i + 1 < argc) {
      std::fputs(speedsrv::SettingsXml(argv[++i], 0, 0, "Loopback", "").c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "speedsrv: unknown argument %s\n(see speedsrv --help)\n", a.c_str());
    return 2;
  }
  // Installed before Start() so that a signal sent as soon as the port is printed already leads to
  // Stop() and exit code 0.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  speedsrv::Server s(fault);
  s.Start();
  std::printf("port %d\n", s.Port());
  // Into a pipe or file stdout is fully buffered, so without the flush a script waiting for the
  // port would see nothing while the server runs.
  std::fflush(stdout);
  while (!g_stop) ::usleep(100000);
  s.Stop();
  return 0;
}
