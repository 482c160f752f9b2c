#include "common/prototext/prototext.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/type.pb.h>
#include <gtest/gtest.h>

namespace prototext {
namespace {

using google::protobuf::Field;

// The generated enums and messages of the protobuf library itself stand in for
// a schema of ours: Field is a proto3 message with an open enum.
TEST(ProtoText, EnumNumbersNamedAndUnnamed) {
  EXPECT_EQ(String(Field::TYPE_STRING), "TYPE_STRING");
  EXPECT_EQ(String(Field::TYPE_UNKNOWN), "TYPE_UNKNOWN");
  EXPECT_EQ(String(static_cast<Field::Kind>(99)), "99");
  EXPECT_EQ(String(static_cast<Field::Kind>(-3)), "-3");
  // The generated name function has no text for an unnamed number.
  EXPECT_EQ(Field::Kind_Name(static_cast<Field::Kind>(99)), "");

  const auto* d = google::protobuf::Field_Cardinality_descriptor();
  EXPECT_EQ(EnumNumberString(d, 3), "CARDINALITY_REPEATED");
  EXPECT_EQ(EnumNumberString(d, 4), "4");
  EXPECT_EQ(EnumNumberString(nullptr, 12), "12");
}

TEST(ProtoText, OneLineFormShowsUnnamedEnumNumbersInDecimal) {
  Field f;
  EXPECT_EQ(String(f), "");
  f.set_kind(Field::TYPE_INT32);
  f.set_number(7);
  f.set_name("a \"b\"");
  EXPECT_EQ(String(f), "kind: TYPE_INT32 number: 7 name: \"a \\\"b\\\"\"");
  f.set_kind(static_cast<Field::Kind>(99));
  EXPECT_EQ(String(f), "kind: 99 number: 7 name: \"a \\\"b\\\"\"");

  google::protobuf::FileDescriptorProto file;
  file.set_name("x.proto");
  file.add_dependency("common.proto");
  file.add_dependency("y.proto");
  EXPECT_EQ(String(file), "name: \"x.proto\" dependency: \"common.proto\" dependency: \"y.proto\"");
}

}  // namespace
}  // namespace prototext
