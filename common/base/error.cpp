#include "common/base/error.h"

namespace base {

const std::string& Error::Text() const {
  static const std::string kNil = "<nil>";
  return d_ ? d_->text : kNil;
}

bool Error::Is(const Error& target) const {
  for (const Data* d = d_.get(); d; d = d->cause.get()) {
    if (d == target.d_.get()) return true;
  }
  return IsNil() && target.IsNil();
}

}  // namespace base
