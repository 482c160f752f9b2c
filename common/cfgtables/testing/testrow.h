// A row record that carries every field kind the row rules know, for the
// tests, the benchmark and the fuzz target of the row rules.
#pragma once

#include <cstdint>
#include <string>

#include "common/cfgtables/rowjson.h"

namespace cfgtables::testing {

struct KindsRow {
  Uuid ID;
  std::string Name;
  std::string Note;  // omitted when empty
  bool Enabled = false;
  bool Flag = false;  // omitted when false
  uint8_t Small = 0;
  uint16_t Medium = 0;
  uint32_t Wide = 0;
  int64_t Count = 0;
  int64_t Spare = 0;  // omitted when zero
  Uuid ParentID;
  TextList Tags;
  TextList Extra;  // omitted when absent or empty
  std::string NodeName;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("name", r.Name);
    f("note", r.Note, OmitEmpty);
    f("enabled", r.Enabled);
    f("flag", r.Flag, OmitEmpty);
    f("small", r.Small);
    f("medium", r.Medium);
    f("wide", r.Wide);
    f("count", r.Count);
    f("spare", r.Spare, OmitEmpty);
    f("parent_id", r.ParentID);
    f("tags", r.Tags);
    f("extra", r.Extra, OmitEmpty);
    f("node_name", r.NodeName);
  }
  friend bool operator==(const KindsRow&, const KindsRow&) = default;
};

// The record as its written form can tell it: an empty list of a field that
// is left out when empty is the same as an absent one (both are left out).
inline KindsRow AsWritten(KindsRow r) {
  if (r.Extra && r.Extra->empty()) r.Extra.reset();
  return r;
}

}  // namespace cfgtables::testing
