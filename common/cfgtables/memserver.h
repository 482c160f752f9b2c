// An in-memory configuration server for tests: rows kept per table, in the
// order they were first put, answering the three queries the tables make and
// recording every query in order, so a table's test can check what it asked.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"

namespace cfgtables {

class MemCfgServer final : public CfgBaseServer {
 public:
  struct Query {
    std::string op;  // "GetAllRows", "GetRowByID" or "RowExists"
    std::string table;
    std::optional<Uuid> id;
    std::string column;
    std::string value;
    friend bool operator==(const Query&, const Query&) = default;
  };

  // Stores a row under the UUID of its key ("id", or "sessionid" for a row
  // without "id"), replacing the stored row with the same UUID. A row that is
  // no JSON object or has no readable key is refused.
  base::Status Put(const std::string& table, const std::string& json);
  void Remove(const std::string& table, const Uuid& id);

  std::vector<Query> Queries() const;
  void ClearQueries();

  std::vector<std::string> GetAllRows(const std::string& table) override;
  std::string GetRowByID(const std::string& table, const Uuid& id) override;
  // True when a row other than `id` (any row, with no id) has `value` in
  // `column`; an empty column matches every row. A text column matches its
  // text, a number its decimal form, a flag "true" or "false", and a list
  // column any of its texts.
  bool RowExists(const std::string& table, std::optional<Uuid> id, const std::string& column,
                 const std::string& value) override;

 private:
  struct Row {
    Uuid id;
    std::string json;
  };
  struct Table {
    std::string name;
    std::vector<Row> rows;
  };
  Table* Find(const std::string& table);

  mutable std::mutex mu_;
  std::vector<Table> tables_;
  std::vector<Query> queries_;
};

// Sets CfgServer for the life of the object, and empties it again.
class ScopedCfgServer {
 public:
  explicit ScopedCfgServer(CfgBaseServer* s) { CfgServer = s; }
  ~ScopedCfgServer() { CfgServer = nullptr; }
  ScopedCfgServer(const ScopedCfgServer&) = delete;
  ScopedCfgServer& operator=(const ScopedCfgServer&) = delete;
};

}  // namespace cfgtables
