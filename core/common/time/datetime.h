#pragma once
// A calendar date and time with milliseconds, in local time or UTC.

#include <cstdint>
#include <ctime>

namespace Common {

class DateTime {
 public:
  enum Kind : std::uint32_t { kLocal = 1, kUtc = 2 };

  DateTime() noexcept;

  // Sets the value from calendar fields (month 1-12) meant in the given kind's time;
  // out-of-range fields are normalised (31 April becomes 1 May).
  void Set(Kind kind, int year, int month, int day, int hour, int minute, int second,
           std::uint32_t millisecond) noexcept;
  // The current local time with milliseconds.
  static DateTime Now() noexcept;

  bool IsValid() const noexcept { return valid_; }
  Kind GetKind() const noexcept { return static_cast<Kind>(kind_); }
  // The calendar fields (of local time or UTC, as the kind says).
  const std::tm& GetFields() const noexcept { return fields_; }
  std::uint32_t GetMilliseconds() const noexcept;
  std::time_t ToTimeT() const noexcept;

  // a minus b in milliseconds.
  static std::int64_t DifferenceMs(const DateTime& a, const DateTime& b) noexcept;

 private:
  void SetFromTimeT(std::time_t t, std::uint32_t millisecond) noexcept;

  std::tm fields_;
  std::time_t time_;
  std::uint32_t milliseconds_;
  std::uint32_t kind_;
  bool valid_;
};

}  // namespace Common
