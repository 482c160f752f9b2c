/*
 * Validates the rows of the three talops tables and keeps the users' passwords as salted scrypt
 * hashes. Each ValidateAndUpdateUUID hands its row to Frame with its own steps: none for the
 * global row, the return of the input for a session, and for a user a hook that checks, hashes and
 * stamps the row. Hashing and verifying both derive through Scrypt. ParsePhc is the one reader of
 * the stored form, so what it accepts decides both which passwords are left unhashed and which
 * rows are verified by scrypt.
 */
#include "common/cfgtables/opstables.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <vector>

#include "common/base/base64.h"
#include "common/base/clock.h"
#include "common/utils/logger/log.h"

namespace cfgtables {
namespace {

// These lengths apply to new hashes only. ParsePhc takes any non-empty salt and a hash of 16 to 64
// bytes, so changing them leaves rows already stored verifiable.
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;
// Bounds on the cost a stored hash may name, so a row cannot make a
// verification take unbounded memory or time.
constexpr uint32_t kMaxLn = 20, kMaxR = 32, kMaxP = 16;

// Base64 without padding; nullopt for anything else.
std::optional<std::string> Unbase64NoPad(std::string_view in) {
  if (in.empty()) return std::nullopt;
  // Spare bits in the last character let several texts name the same bytes: "AA" and "AB" both
  // hold one zero byte. Encoding the result again and comparing lets only "AA" through.
  auto out = base::DecodeBase64(in, base::Base64Form::kStdNoPad);
  // Only the canonical text of these bytes counts.
  if (!out || base::EncodeBase64(*out, base::Base64Form::kStdNoPad) != in) return std::nullopt;
  return *out;
}

base::Result<std::string> Scrypt(std::string_view password, std::string_view salt, const ScryptCost& c, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (!kdf) return base::Failf("scrypt is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once, and the
  // early return below leaks nothing.
  EVP_KDF_free(kdf);
  if (!ctx) return base::Failf("scrypt: no context");
  uint64_t n = uint64_t{1} << c.ln;
  uint32_t r = c.r, p = c.p;
  // Scrypt needs about 128 * r * N bytes: 32 MiB for ln=15, r=8, and 1 GiB for ln=20, r=8. With
  // ln=20, r=32 it would need 4 GiB, so the derivation fails here although ParsePhc accepts that
  // cost.
  uint64_t maxmem = 1024ull * 1024 * 1024 * 2;
  // The parameters hold pointers, not copies, so n, r, p, maxmem and both views must live until
  // EVP_KDF_derive returns.
  std::array<OSSL_PARAM, 7> params{
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  std::string out(len, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return base::Failf("scrypt: derive failed");
  return out;
}

struct PhcHash {
  ScryptCost cost;
  std::string salt;
  std::string hash;
};

bool ReadUint(std::string_view s, uint32_t& out) {
  // Three digits at most keep the value under 1000, so it cannot overflow. from_chars takes no
  // sign or space for an unsigned type, and the end check refuses trailing text such as "8x".
  if (s.empty() || s.size() > 3) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "$scrypt$ln=L,r=R,p=P$<salt>$<hash>".
std::optional<PhcHash> ParsePhc(std::string_view t) {
  constexpr std::string_view kHead = "$scrypt$ln=";
  if (!t.starts_with(kHead)) return std::nullopt;
  t.remove_prefix(kHead.size());
  // Cuts the text before `stop` off the front of t and drops the stop itself, so after each call t
  // starts at the next part.
  auto take = [&t](char stop) -> std::optional<std::string_view> {
    size_t i = t.find(stop);
    if (i == std::string_view::npos) return std::nullopt;
    std::string_view part = t.substr(0, i);
    t.remove_prefix(i + 1);
    return part;
  };
  PhcHash h;
  auto ln = take(',');
  if (!ln || !ReadUint(*ln, h.cost.ln) || !t.starts_with("r=")) return std::nullopt;
  t.remove_prefix(2);
  auto r = take(',');
  if (!r || !ReadUint(*r, h.cost.r) || !t.starts_with("p=")) return std::nullopt;
  t.remove_prefix(2);
  auto p = take('$');
  if (!p || !ReadUint(*p, h.cost.p)) return std::nullopt;
  auto salt = take('$');
  if (!salt) return std::nullopt;
  auto s = Unbase64NoPad(*salt);
  // What is left of t is the hash; a further '$' in it is refused as not Base64.
  auto hh = Unbase64NoPad(t);
  if (!s || !hh) return std::nullopt;
  // Must come before the cost is used, since Scrypt shifts by ln and allocates by r and N without
  // checks of its own.
  if (h.cost.ln < 1 || h.cost.ln > kMaxLn || h.cost.r < 1 || h.cost.r > kMaxR || h.cost.p < 1 || h.cost.p > kMaxP)
    return std::nullopt;
  if (hh->size() < 16 || hh->size() > 64) return std::nullopt;
  h.salt = std::move(*s);
  h.hash = std::move(*hh);
  return h;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Only the length may end the comparison early; the contents take the same time wherever they
  // differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The cost must lie within ParsePhc's bounds, or the returned text would not be recognised as a
// hash. With the default cost it is 88 characters long, 22 of them the salt and 43 the hash.
base::Result<std::string> HashOpsPassword(std::string_view password, const ScryptCost& cost) {
  std::string salt(kSaltLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return base::Failf("no random bytes for the salt");
  auto hash = Scrypt(password, salt, cost, kHashLen);
  if (!hash) return base::Fail(hash.error());
  return fmt::format("$scrypt$ln={},r={},p={}${}${}", cost.ln, cost.r, cost.p, base::EncodeBase64(salt, base::Base64Form::kStdNoPad),
                     base::EncodeBase64(*hash, base::Base64Form::kStdNoPad));
}

bool IsOpsPasswordHash(std::string_view text) { return ParsePhc(text).has_value(); }

bool VerifyOpsPassword(std::string_view stored, std::string_view offered) {
  if (auto h = ParsePhc(stored)) {
    // Cost, salt and length come from the stored text, so a row hashed under another cost still
    // verifies after the table's cost changes.
    auto got = Scrypt(offered, h->salt, h->cost, h->hash.size());
    return got && ConstantTimeEqual(*got, h->hash);
  }
  // A damaged hash must not fall through to the Base64 comparison below.
  if (stored.starts_with("$scrypt$")) return false;
  return ConstantTimeEqual(base::EncodeBase64(offered), stored);
}

std::string OpsCreatedAt(base::TimePoint t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long msec = static_cast<long>(ms % 1000);
  // Times before the epoch leave a negative remainder: -1 ms gives second 0 and -1, which becomes
  // second -1 and .999.
  if (msec < 0) {
    msec += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, msec);
}

TalOpsGlobalTable::TalOpsGlobalTable()
    : RowTable("TalOpsGlobalTable", {.Schema = "(id uuid PRIMARY KEY, log_level text)",
                                     .CfgPrefix = CfgDataPrefixTalOps,
                                     .SecIndexes = {},
                                     .RestPath = "/talops/global",
                                     .IsSingle = true}) {}

Validated TalOpsGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  return Frame(data, nid, {});
}

TalOpsUsersTable::TalOpsUsersTable(ScryptCost cost)
    : RowTable("TalOpsUsersTable",
               {.Schema = "(id uuid PRIMARY KEY, username text, password text, accesstype list<text>, createdat text)",
                .CfgPrefix = CfgDataPrefixTalOps,
                .SecIndexes = {"username"},
                .RestPath = "/talops/users"}),
      cost_(cost) {}

Validated TalOpsUsersTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<TalOpsUsers> steps;
  steps.after_nid = [this](TalOpsUsers& r) -> base::Status {
    // The name is looked up before the other checks, so even a row refused for its access types
    // costs one query. A failed lookup is passed on as its own error.
    auto dup = Exists("global.talops_users", r.ID, "username", r.UserName);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("UserName already exists");
    if (!r.AccessType || r.AccessType->empty()) return Fail("Access type is missing");
    for (const auto& a : *r.AccessType)
      if (a != "CFG" && a != "SUBPUB" && a != "PARTNER") return Fail("Invalid access type");
    // Hashing comes after the checks, so a refused row never pays for scrypt. Text already in the
    // stored form is kept, since hashing it again would lock the user out.
    if (!IsOpsPasswordHash(r.Password)) {
      auto hashed = HashOpsPassword(r.Password, cost_);
      if (!hashed) return Fail(hashed.error().Text());
      r.Password = std::move(*hashed);
    }
    // Set on each validation, replacing whatever the row carried.
    r.CreatedAt = OpsCreatedAt(base::GetClock().Now());
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

TalOpsSessionsTable::TalOpsSessionsTable()
    : RowTable("TalOpsSessionsTable", {.Schema = "(sessionid uuid PRIMARY KEY, userid uuid, username text)",
                                       .CfgPrefix = CfgDataPrefixTalOps,
                                       .SecIndexes = {"username"},
                                       .RestPath = "/talops/sessions"}) {}

Validated TalOpsSessionsTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<TalOpsSessions> steps;
  // The row is still decoded, so bad JSON fails, but the caller gets its own text back, with
  // unknown keys and spacing.
  steps.return_input = true;
  return Frame(data, nid, steps);
}

const TalOpsGlobalTable& TalOpsGlobalTableInstance() {
  static const TalOpsGlobalTable t;
  return t;
}
const TalOpsUsersTable& TalOpsUsersTableInstance() {
  static const TalOpsUsersTable t;
  return t;
}
const TalOpsSessionsTable& TalOpsSessionsTableInstance() {
  static const TalOpsSessionsTable t;
  return t;
}

}  // namespace cfgtables
