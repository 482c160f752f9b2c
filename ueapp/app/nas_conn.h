// The session's NAS connection as clean-up sees it.
#pragma once

namespace app {

class NasConn {
 public:
  virtual ~NasConn() = default;
  // Closes the connection; its reader task then ends.
  virtual void Close() = 0;
};

}  // namespace app
