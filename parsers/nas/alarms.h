// Alarms of the NAS codec. The codec knows only this interface; the service
// installs the middleware's poster behind it at start (logevt_nas), so the
// codec links no alarm or database client. Without a poster a codec failure
// is only returned.
#pragma once

#include <memory>
#include <string>

namespace nas {

// A message the codec could not encode or decode.
struct CodecAlarm {
  std::string type;        // "Encoding" or "Decoding"
  std::string appmsgtype;  // the message type's name; "" when unknown
  std::string reason;      // the error's text
  friend bool operator==(const CodecAlarm&, const CodecAlarm&) = default;
};

class AlarmPoster {
 public:
  virtual ~AlarmPoster() = default;
  virtual void PostCodecAlarm(const CodecAlarm& alarm) = 0;
};

// Installs the process's poster (nullptr: none); returns the one it replaces.
std::shared_ptr<AlarmPoster> SetAlarmPoster(std::shared_ptr<AlarmPoster> poster);
std::shared_ptr<AlarmPoster> InstalledAlarmPoster();

}  // namespace nas
