// The edge protocol's message types (package taledgeproto, four schema files)
// with the tree's shared text helpers: String() of an enum value (its name, or
// the number in decimal when it has none) and of a message (the one-line text
// form).
#pragma once

#include "common/prototext/prototext.h"
#include "tale-common/app-proto/taledge/common.pb.h"
#include "tale-common/app-proto/taledge/n2ctxt.pb.h"
#include "tale-common/app-proto/taledge/n3iwf-sess.pb.h"
#include "tale-common/app-proto/taledge/rm.pb.h"

namespace taledgeproto {

using prototext::EnumNumberString;
using prototext::String;

}  // namespace taledgeproto
