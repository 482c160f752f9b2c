// A fake subscriber API (the cloud's sign-in API) on a FakeCloud: the tests
// of the sign-in client and of the sign-in screens use it, and the
// end-to-end world mounts it so the real window signs in.
//
//   fakecloud::FakeCloud cloud(pki);
//   fakecloud::SubscriberApi api(cloud);            // mounts its routes
//   api.AddWorkspace("acme", {.ssotype = 1, .transid = "t-1"});
//   api.AddUser("alice@acme.corvanta.cloud", {.status = 2, .supi = "alice@acme"});
//   cloud.Start();
//
// Routes (values are single path segments, percent-decoded from the raw path):
//   GET  /tenant/sso_status/<ws>/v3           the workspace {"status":200,"ssotype","transid","redirecturl"};
//                                             starts its transaction afresh
//   GET  /user/status/client/<trans>/<user>   the user {"status",...}; binds the transaction to the user
//   GET  /otp/send/<trans>                    {"status":2}
//   GET  /otp/verify/<trans>/<code>           {"status":3,"sessionid","supi",workspace data} for the user's code
//   GET  /trans/status/client/<trans>         {"status":2} until the workspace's polls are done or its
//                                             redirect address was fetched, then as a verified code
//   GET  /sso/login/<trans>                   the redirect address: signs the transaction in
//   GET  /tenant/talsilentauth/<cred>/windows a provisioned credential's answer
//   GET  /tenant/silentauth/<device>          a remote-management device's answer
//   POST /subscriber/user/talvoios            sign-up (checks "X-AUTH-TOKEN")
//   POST /user/client/logout                  {} (recorded)
//   GET  /system/taledgeinfo                  the server list
// Unknown workspaces, users, codes, credentials and devices are refused
// with {"errcode"} (codes below); Refuse() scripts other refusals.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fakecloud/fakecloud.h"

namespace fakecloud {

using ApiJson = nlohmann::ordered_json;

class SubscriberApi {
 public:
  // The error codes of its own refusals (HTTP 400 or 401, body {"errcode":N}).
  static constexpr int kUnknownWorkspace = 1001;
  static constexpr int kUnknownUser = 1002;
  static constexpr int kWrongCode = 1003;
  static constexpr int kUnknownTransaction = 1004;
  static constexpr int kUnknownCredential = 1005;
  static constexpr int kBadToken = 1006;
  static constexpr int kUserExists = 1007;

  struct Workspace {
    int ssotype = 1;
    std::string transid = "trans-1";
    // Empty: <base>/sso/login/<transid> of the address the API is reached at.
    std::string redirecturl;
    // The transaction is signed in at this poll (0: only by the redirect address).
    int pollsUntilSignedIn = 0;
    // The user a browser sign-in (redirect or polls) signs in, when no user
    // name check bound one.
    std::string ssoUser;
    // Logo and links handed out with a sign-in ("logourl", "terms_link", ...).
    ApiJson data = ApiJson::object();
  };
  struct User {
    int status = 2;
    std::optional<long long> verifytimeout;
    std::string description;
    std::string sessionid = "session-1";
    std::string supi;
    std::string otp = "123456";
  };

  // One request as it came.
  struct Seen {
    std::string method;
    std::string rawPath;                // not decoded, without the query
    std::vector<std::string> segments;  // the path's segments, each percent-decoded
  };

  // Mounts the routes on `cloud` (before or after it started). `base` is
  // the address the API is reached at, for the redirect addresses.
  explicit SubscriberApi(FakeCloud& cloud, std::string base = "");

  void AddWorkspace(const std::string& name, Workspace w);
  void AddUser(const std::string& username, User u);
  // The answer of a provisioned credential / a remote-management device
  // (refused when unknown).
  void AddCredential(const std::string& credential, ApiJson answer);
  void AddDevice(const std::string& deviceId, ApiJson answer);
  // The sign-up's access token; empty: any.
  void SetSignupToken(const std::string& token);
  void SetServerList(ApiJson list);
  // The next `count` requests whose decoded path starts with `prefix` get
  // `status` and {"errcode": errcode} (or `body` when given).
  void Refuse(const std::string& prefix, int status, int errcode, int count = 1, std::string body = "");

  // Requests so far, in order.
  std::vector<Seen> Requests() const;
  // The sign-ups and sign-outs received (their bodies).
  std::vector<Request> Signups() const;
  std::vector<Request> Logouts() const;
  // How many activation polls a transaction received.
  int Polls(const std::string& transid) const;

  // Percent-decoding of one segment (the fake's and the tests' reading).
  static std::string Decode(const std::string& segment);
  static std::vector<std::string> Segments(const std::string& rawPath);

 private:
  Reply Answer(const Request& r);
  Reply SignedIn(const std::string& transid, const Workspace& w, const User& u);

  struct Transaction {
    std::string workspace;
    std::string user;
    int polls = 0;
    bool signedIn = false;
  };
  struct Refusal {
    std::string prefix;
    int status;
    std::string body;
    int count;
  };

  FakeCloud& cloud_;
  std::string base_;
  mutable std::mutex mu_;
  std::map<std::string, Workspace> workspaces_;
  std::map<std::string, User> users_;
  std::map<std::string, ApiJson> credentials_, devices_;
  std::map<std::string, Transaction> transactions_;
  std::deque<Refusal> refusals_;
  std::vector<Seen> seen_;
  std::vector<Request> signups_, logouts_;
  std::string signupToken_;
  ApiJson serverList_ = ApiJson::array();
};

}  // namespace fakecloud
