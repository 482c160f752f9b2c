// The service program talue.
#include <malloc.h>
#include <sys/stat.h>

#include "common/base/clock.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"

int main(int argc, char** argv) {
  // Two malloc arenas for all threads: with one per thread (the default up to
  // eight per core) each of the service's mostly idle tasks keeps an arena of
  // its own resident. Its allocations are small and seldom contended.
  ::mallopt(M_ARENA_MAX, 2);
  // The folders and files the service makes are never writable by other
  // users, whatever umask it was started with; those that hold secrets are
  // made narrower by their own code.
  ::umask(022);
  if (double scale = talue::TimeScaleSetting(); scale > 1) base::SetClock(talue::NewScaledClock(scale));
  // The service's parts, each bound to the others, before anything starts.
  talue::InstallRoot(talue::Root::Program());
  return talue::setup(argc, argv);
}
