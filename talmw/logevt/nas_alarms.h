// The middleware's poster behind the NAS codec's alarms: each codec failure
// becomes an "EXTERNALCOMM"/"NasParser" alarm of severity "Major" posted with
// the tag "NAS.PARSER". The service installs it at start:
//
//   nas::SetAlarmPoster(std::make_shared<logevt::NasAlarmPoster>(poster));
#pragma once

#include "parsers/nas/alarms.h"
#include "talmw/logevt/logevt.h"

namespace logevt {

class NasAlarmPoster : public nas::AlarmPoster {
 public:
  // `poster` may be null (nothing is posted) and must outlive this object.
  explicit NasAlarmPoster(TalLogEvt* poster) : poster_(poster) {}
  void PostCodecAlarm(const nas::CodecAlarm& a) override;

 private:
  TalLogEvt* poster_;
};

}  // namespace logevt
