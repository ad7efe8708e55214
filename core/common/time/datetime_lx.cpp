/*
 * Implements DateTime with the C library's time functions. Set and SetFromTimeT turn calendar
 * fields or a seconds count into time_, milliseconds_ and normalised fields_, and valid_ records
 * whether the conversions succeeded. Results follow the process's TZ, and the accessors report an
 * invalid value through OnAssertionFailed.
 */
#include <sys/time.h>

#include <cstring>

#include "core/common/assert.h"
#include "core/common/time/datetime.h"

namespace Common {

namespace {
constexpr const char* kSource = "core/common/time/datetime_lx";
}

DateTime::DateTime() noexcept : fields_{}, time_(0), milliseconds_(0), kind_(kLocal), valid_(false) {}

void DateTime::Set(Kind kind, int year, int month, int day, int hour, int minute, int second,
                   std::uint32_t millisecond) noexcept {
  kind_ = kind;
  valid_ = true;
  std::memset(&fields_, 0, sizeof fields_);
  fields_.tm_sec = second;
  fields_.tm_min = minute;
  fields_.tm_hour = hour;
  fields_.tm_mday = day;
  fields_.tm_mon = month - 1;
  fields_.tm_year = year - 1900;
  fields_.tm_wday = -1;
  fields_.tm_isdst = -1;  // the library decides
  milliseconds_ = millisecond;

  std::tm copy = fields_;
  time_ = std::mktime(&copy);
  if (kind == kUtc && time_ != static_cast<std::time_t>(-1)) {
    // The fields were meant as UTC: move the time by the zone offset at that moment.
    std::tm utc{}, local{};
    if (gmtime_r(&time_, &utc) != nullptr && localtime_r(&time_, &local) != nullptr) {
      // mktime read the UTC fields as local time. Forcing tm_isdst to 0 here, as gmtime_r already
      // gives, makes both readbacks ignore summer time, so their difference is the full offset.
      // Example, CET in July with fields 12:00: time_ is 10:00 UTC, the UTC fields 10:00 read back
      // as 09:00, the local 12:00 reads back as 11:00, and adding the 7200 difference gives 12:00
      // UTC.
      local.tm_isdst = 0;
      std::time_t fromUtc = std::mktime(&utc);
      std::time_t fromLocal = std::mktime(&local);
      time_ += static_cast<std::int32_t>(fromLocal - fromUtc);
    }
  }
  valid_ = time_ != static_cast<std::time_t>(-1);
  // Refilling fields_ from the converted seconds stores the normalised calendar, including tm_wday
  // and tm_yday. For kUtc the fields are read back in UTC.
  std::tm* ok = kind == kUtc ? gmtime_r(&time_, &fields_) : localtime_r(&time_, &fields_);
  if (ok == nullptr) valid_ = false;
}

void DateTime::SetFromTimeT(std::time_t t, std::uint32_t millisecond) noexcept {
  kind_ = kLocal;
  time_ = t;
  milliseconds_ = millisecond;
  valid_ = localtime_r(&time_, &fields_) != nullptr;
}

DateTime DateTime::Now() noexcept {
  DateTime value;
  timeval tv{};
  if (gettimeofday(&tv, nullptr) == 0)
    value.SetFromTimeT(tv.tv_sec, static_cast<std::uint32_t>(tv.tv_usec / 1000));
  else
    value.SetFromTimeT(std::time(nullptr), 0);
  return value;
}

std::uint32_t DateTime::GetMilliseconds() const noexcept {
  // If the report returns, the stored value is returned anyway.
  if (!IsValid()) OnAssertionFailed("IsValid()", kSource, 203);
  return milliseconds_;
}

std::time_t DateTime::ToTimeT() const noexcept {
  if (!IsValid()) {
    OnAssertionFailed("IsValid()", kSource, 266);
    return 0;
  }
  return time_;
}

std::int64_t DateTime::DifferenceMs(const DateTime& a, const DateTime& b) noexcept {
  // Whole seconds times 1000 plus the millisecond difference: 1 s 250 ms minus 0 s 900 ms gives
  // 1000 + 250 − 900 = 350.
  double seconds = std::difftime(a.time_, b.time_);
  return static_cast<std::int64_t>(seconds * 1000) + static_cast<std::int64_t>(a.milliseconds_) -
         static_cast<std::int64_t>(b.milliseconds_);
}

}  // namespace Common
