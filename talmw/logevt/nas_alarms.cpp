#include "talmw/logevt/nas_alarms.h"

namespace logevt {

void NasAlarmPoster::PostCodecAlarm(const nas::CodecAlarm& a) {
  CommonAlarm alarm;
  alarm.AlarmCat = "EXTERNALCOMM";
  alarm.AlarmType = "NasParser";
  alarm.Severity = "Major";
  alarm.Reason = a.reason;
  alarm.AddlInfo = {{"type", a.type}, {"appmsgtype", a.appmsgtype}};
  TalLogEvt::PostAlarm(poster_, "NAS.PARSER", alarm);
}

}  // namespace logevt
