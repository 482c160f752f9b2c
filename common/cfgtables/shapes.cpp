#include "common/cfgtables/shapes.h"

namespace cfgtables {

const base::Error& ErrBadJSONRequest() {
  static const base::Error e = base::Error::New("Bad JSON Request");
  return e;
}

}  // namespace cfgtables
