/*
 * Stores rows as the JSON text they were given, grouped by table name, and answers reads by linear
 * search under one mutex. A put parses the row only to find its key, so a read returns the stored
 * text byte for byte, while a column search parses each row it looks into. The three reads enter
 * themselves in the query list before looking anything up, so one that finds nothing is recorded
 * too; puts and removals are not recorded.
 */
#include "common/cfgtables/memserver.h"

#include "common/base/json.h"

namespace cfgtables {

namespace {

// "sessionid" is tried only when "id" is absent: an "id" that is no string refuses the row, even
// beside a good "sessionid".
base::Result<Uuid> KeyOf(const base::Json& row) {
  if (!row.is_object()) return base::Failf("row is no JSON object");
  const base::Json* key = base::FindKey(row, "id");
  if (!key) key = base::FindKey(row, "sessionid");
  if (!key || !key->is_string()) return base::Failf("row has no key");
  return ParseRowUuid(key->get_ref<const std::string&>());
}

// Compares by text: the integer 3 matches "3" through its dump. Floats, null and objects match
// nothing, and in a list only string elements count, so [1] does not match "1".
bool ColumnHas(const base::Json& v, const std::string& value) {
  switch (v.type()) {
    case base::Json::value_t::string: return v.get_ref<const std::string&>() == value;
    case base::Json::value_t::boolean: return (v.get<bool>() ? "true" : "false") == value;
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned: return v.dump() == value;
    case base::Json::value_t::array:
      for (const auto& e : v)
        if (e.is_string() && e.get_ref<const std::string&>() == value) return true;
      return false;
    default: return false;
  }
}

}  // namespace

// The caller must hold mu_. The pointer goes into tables_, so adding a table may invalidate it.
MemCfgServer::Table* MemCfgServer::Find(const std::string& table) {
  for (auto& t : tables_)
    if (t.name == table) return &t;
  return nullptr;
}

base::Status MemCfgServer::Put(const std::string& table, const std::string& json) {
  auto row = base::ParseJson(json);
  if (!row) return base::Fail(row.error());
  auto id = KeyOf(*row);
  if (!id) return base::Fail(id.error());
  // Parsing comes before the lock, so a refused row leaves no empty table behind.
  std::lock_guard l(mu_);
  Table* t = Find(table);
  if (!t) t = &tables_.emplace_back(Table{table, {}});
  for (auto& r : t->rows) {
    if (r.id == *id) {
      r.json = json;
      return {};
    }
  }
  t->rows.push_back({*id, json});
  return {};
}

void MemCfgServer::Remove(const std::string& table, const Uuid& id) {
  std::lock_guard l(mu_);
  if (Table* t = Find(table)) std::erase_if(t->rows, [&](const Row& r) { return r.id == id; });
}

std::vector<MemCfgServer::Query> MemCfgServer::Queries() const {
  std::lock_guard l(mu_);
  return queries_;
}

void MemCfgServer::ClearQueries() {
  std::lock_guard l(mu_);
  queries_.clear();
}

std::vector<std::string> MemCfgServer::GetAllRows(const std::string& table) {
  std::lock_guard l(mu_);
  queries_.push_back({"GetAllRows", table, std::nullopt, {}, {}});
  std::vector<std::string> out;
  if (Table* t = Find(table))
    for (const auto& r : t->rows) out.push_back(r.json);
  return out;
}

std::string MemCfgServer::GetRowByID(const std::string& table, const Uuid& id) {
  std::lock_guard l(mu_);
  queries_.push_back({"GetRowByID", table, id, {}, {}});
  if (Table* t = Find(table))
    for (const auto& r : t->rows)
      if (r.id == id) return r.json;
  return {};
}

bool MemCfgServer::RowExists(const std::string& table, std::optional<Uuid> id, const std::string& column,
                             const std::string& value) {
  std::lock_guard l(mu_);
  queries_.push_back({"RowExists", table, id, column, value});
  Table* t = Find(table);
  if (!t) return false;
  for (const auto& r : t->rows) {
    // This skip has to precede the empty-column test; otherwise a table holding just the given row
    // would report another one.
    if (id && r.id == *id) continue;
    if (column.empty()) return true;
    auto row = base::ParseJson(r.json);
    if (!row) continue;
    const base::Json* v = base::FindKey(*row, column);
    if (v && ColumnHas(*v, value)) return true;
  }
  return false;
}

}  // namespace cfgtables
