// The service program talue.
#include "common/base/clock.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "talue/service/lifecycle.h"

int main(int argc, char** argv) {
  if (double scale = talue::TimeScaleSetting(); scale > 1) base::SetClock(talue::NewScaledClock(scale));
  return talue::setup(argc, argv);
}
