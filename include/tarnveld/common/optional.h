#pragma once
// A value or nothing: the holder used by the tool's test records.
#include <utility>

#include "core/common/error.h"

namespace Optional_detail {
inline constexpr const char* kPath = "include/tarnveld/common/optional";
inline constexpr Common::SourceFile kSource{kPath, Common::LocationConstant(kPath)};
// Errors of an empty holder name the line of the accessor in the original header.
inline constexpr std::uint32_t kGetLine = 185;
}  // namespace Optional_detail

template <typename T>
struct Optional {
  bool empty = true;  // false when value is held
  T value{};

  Optional() = default;
  Optional(T held) : empty(false), value(std::move(held)) {}  // NOLINT: a value converts

  bool IsEmpty() const noexcept { return empty; }

  // The held value; an empty holder throws 0xAC0001 "The optional value is null.".
  T& Get() {
    if (empty) ThrowNull();
    return value;
  }
  const T& Get() const {
    if (empty) ThrowNull();
    return value;
  }

 private:
  [[noreturn]] static void ThrowNull() {
    throw Common::Error(Common::kErrorOptionalNull, Common::MessageId::OptionalValueNull,
                        Optional_detail::kSource.At("Get", Optional_detail::kGetLine));
  }
};
