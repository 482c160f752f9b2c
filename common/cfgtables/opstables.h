// The operations component's tables, of scope talops: its log level, its
// users and its login sessions. None has dependants or a node name.
//
// A user's password is kept as a salted scrypt hash in the PHC string form
// "$scrypt$ln=<log2 N>,r=<r>,p=<p>$<salt>$<hash>" (Base64 without padding);
// a password that already holds that form is kept as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct TalOpsGlobal {
  Uuid ID;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("log_level", r.LogLevel);
  }
};

struct TalOpsUsers {
  Uuid ID;
  std::string UserName;
  std::string Password;  // the stored form, written by the table
  TextList AccessType;
  std::string CreatedAt;  // written by the table

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID, OmitEmpty);
    f("username", r.UserName, OmitEmpty);
    f("password", r.Password, OmitEmpty);
    f("accesstype", r.AccessType, OmitEmpty);
    f("createdat", r.CreatedAt, OmitEmpty);
  }
};

struct TalOpsSessions {
  Uuid SessionID;
  Uuid UserID;
  std::string UserName;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("sessionid", r.SessionID, OmitEmpty);
    f("userid", r.UserID, OmitEmpty);
    f("username", r.UserName, OmitEmpty);
  }
};

// The cost of the password hash: N = 2^ln, block size r, parallelism p.
struct ScryptCost {
  uint32_t ln = 15;
  uint32_t r = 8;
  uint32_t p = 1;
};

// The stored form of `password`: a fresh 16-byte random salt and a 32-byte
// scrypt hash in the PHC string form.
base::Result<std::string> HashOpsPassword(std::string_view password, const ScryptCost& cost = {});
// Whether `text` is a well-formed stored hash (and so is not hashed again).
bool IsOpsPasswordHash(std::string_view text);
// Whether `offered` is the password of the stored form `stored`: the hashed
// form, or the standard Base64 of the password of rows stored before
// passwords were hashed. Compares in constant time.
bool VerifyOpsPassword(std::string_view stored, std::string_view offered);

class TalOpsGlobalTable final : public RowTable<TalOpsGlobal> {
 public:
  TalOpsGlobalTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// The users: unique by name, with access types, the password stored hashed
// and the time of creation (local time of the process clock).
class TalOpsUsersTable final : public RowTable<TalOpsUsers> {
 public:
  explicit TalOpsUsersTable(ScryptCost cost = {});
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;

 private:
  ScryptCost cost_;
};

// The sessions: a row must be readable and is returned as it came.
class TalOpsSessionsTable final : public RowTable<TalOpsSessions> {
 public:
  TalOpsSessionsTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const TalOpsGlobalTable& TalOpsGlobalTableInstance();
const TalOpsUsersTable& TalOpsUsersTableInstance();
const TalOpsSessionsTable& TalOpsSessionsTableInstance();

// "YYYY-MM-DD hh:mm:ss.mmm" of `t` in local time.
std::string OpsCreatedAt(base::TimePoint t);

}  // namespace cfgtables
