/*
 * Puts a null check in front of the lookups on the global configuration server, so that a table
 * asking before one is set gets a logged error. With a server set, its answer is passed on
 * unchanged.
 */
#include "common/cfgtables/shapes.h"

namespace cfgtables {

const base::Error& ErrBadJSONRequest() {
  static const base::Error e = base::Error::New("Bad JSON Request");
  return e;
}

std::unexpected<base::Error> CheckFailed(std::string_view cls, std::string text) {
  // The line is logged before `text` is moved into the error; afterwards its content is
  // unspecified.
  logger::Errorf("{}:{}", cls, text);
  return base::Fail(base::Error::New(std::move(text)));
}

base::Result<bool> CfgServerRowExists(std::string_view cls, const std::string& table, std::optional<Uuid> id,
                                      const std::string& column, const std::string& value) {
  // One copy of the pointer serves both the check and the call.
  CfgBaseServer* server = CfgServer;
  if (!server) return CheckFailed(cls, "Configuration server is not set");
  return server->RowExists(table, id, column, value);
}

base::Result<std::string> CfgServerRowByID(std::string_view cls, const std::string& table, const Uuid& id) {
  CfgBaseServer* server = CfgServer;
  if (!server) return CheckFailed(cls, "Configuration server is not set");
  return server->GetRowByID(table, id);
}

base::Result<std::vector<std::string>> CfgServerAllRows(std::string_view cls, const std::string& table) {
  CfgBaseServer* server = CfgServer;
  if (!server) return CheckFailed(cls, "Configuration server is not set");
  return server->GetAllRows(table);
}

}  // namespace cfgtables
