// Base64 (RFC 4648): the standard alphabet with or without its "=" padding,
// and the URL-safe alphabet ("-" and "_" for "+" and "/") with padding.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace base {

enum class Base64Form {
  kStd,       // "+/", padded to a multiple of four characters
  kStdNoPad,  // "+/", no "=" at all
  kUrl,       // "-_", padded
};

std::string EncodeBase64(std::string_view bytes, Base64Form form = Base64Form::kStd);

// Reads text of the form exactly: padded forms take only whole groups of four
// with "=" at the end alone, the unpadded one no "=" at all; any character
// outside the alphabet fails. Fails with "Base64 text of <n> characters" for
// a length no text of the form has, else "not Base64".
Result<std::string> DecodeBase64(std::string_view text, Base64Form form = Base64Form::kStd);

}  // namespace base
