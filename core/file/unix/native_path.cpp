// The file-name codec over one process-wide ICU converter, guarded by the codec mutex.
#include "core/file/unix/native_path.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core/common/icudata.h"
#include "core/common/mutex.h"

namespace {

constexpr char16_t kEscapeFirst = 0xF880;
constexpr char16_t kEscapeLast = 0xF8FF;
constexpr char16_t kEscapeBase = 0xF800;

bool IsEscapeUnit(char16_t u) { return u >= kEscapeFirst && u <= kEscapeLast; }

Common::Mutex g_codecMutex;
// Read without the mutex by the fast path, which only needs to know whether it is null.
std::atomic<UConverter*> g_converter{nullptr};
const char* g_codePage = nullptr;  // the code page to open; null: ICU's default

// Bytes the code page cannot decode become escape units (bytes below 0x80 stay as they are).
void ToUnicodeEscape(const void*, UConverterToUnicodeArgs* args, const char* codeUnits, int32_t length,
                     UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i) {
    auto b = static_cast<unsigned char>(codeUnits[i]);
    UChar unit = b >= 0x80 ? static_cast<UChar>(kEscapeBase + b) : static_cast<UChar>(b);
    ucnv_cbToUWriteUChars(args, &unit, 1, i, err);
  }
}

// Escape units the code page cannot encode become their byte; anything else fails.
void FromUnicodeEscape(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32 codePoint,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED || codePoint < kEscapeFirst || codePoint > kEscapeLast) return;
  *err = U_ZERO_ERROR;
  char byte = static_cast<char>(codePoint - kEscapeBase);
  ucnv_cbFromUWriteBytes(args, &byte, 1, 0, err);
}

UConverter* OpenWithCallbacks(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name, &status);
  if (U_FAILURE(status)) {
    if (conv) ucnv_close(conv);
    return nullptr;
  }
  ucnv_setFromUCallBack(conv, FromUnicodeEscape, nullptr, nullptr, nullptr, &status);
  ucnv_setToUCallBack(conv, ToUnicodeEscape, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    ucnv_close(conv);
    return nullptr;
  }
  return conv;
}

// Opens the converter of the code page; when ICU cannot, UTF-8, which needs no data
// tables, rather than ending the process. Called with the codec mutex held.
UConverter* OpenPathConverter() {
  UConverter* conv = g_converter.load(std::memory_order_acquire);
  if (conv != nullptr) return conv;
  conv = OpenWithCallbacks(g_codePage);
  if (conv == nullptr) conv = OpenWithCallbacks("UTF-8");
  g_converter.store(conv, std::memory_order_release);
  return conv;
}

// Converts one run without escape units and appends it; false on failure.
bool AppendRun(UConverter* conv, const char16_t* run, int32_t length, std::string& out) {
  if (length == 0) return true;
  icu::UnicodeString text(false, run, length);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(conv);
  int32_t needed = text.extract(nullptr, 0, conv, status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) return false;
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(conv);
  text.extract(buffer.data(), needed + 1, conv, status);
  if (U_FAILURE(status)) return false;
  out.append(buffer.data(), static_cast<std::size_t>(needed));
  return true;
}

}  // namespace

std::string EncodeNativePath(const char16_t* name) {
  std::string out;
  if (name == nullptr || *name == 0) return out;
  if (g_converter.load(std::memory_order_acquire) == nullptr) {
    bool simple = true;
    for (const char16_t* p = name; *p != 0 && simple; ++p) simple = *p < 0x80 || IsEscapeUnit(*p);
    if (simple) {
      for (const char16_t* p = name; *p != 0; ++p) out.push_back(static_cast<char>(*p & 0xFF));
      return out;
    }
    Common::InstallIcuData();
  }
  Common::MutexLock lock(g_codecMutex);
  UConverter* conv = OpenPathConverter();
  if (conv == nullptr) return std::string();
  const char16_t* run = name;
  const char16_t* p = name;
  for (;; ++p) {
    if (*p != 0 && !IsEscapeUnit(*p)) continue;
    if (!AppendRun(conv, run, static_cast<int32_t>(p - run), out)) return std::string();
    if (*p == 0) break;
    out.push_back(static_cast<char>(*p - kEscapeBase));
    run = p + 1;
  }
  return out;
}

String DecodeNativePath(const char* bytes) {
  if (bytes == nullptr) return String();
  const std::size_t length = std::strlen(bytes);
  // Outside the codec mutex: installing reads the resource archive.
  if (g_converter.load(std::memory_order_acquire) == nullptr) Common::InstallIcuData();
  Common::MutexLock lock(g_codecMutex);
  UConverter* conv = OpenPathConverter();
  if (conv == nullptr) return String();

  // Converted with the source offset of every unit, so that escape units can be told
  // from characters of the escape range that the code page decodes.
  std::vector<UChar> units(length + 16);
  std::vector<int32_t> offsets(units.size());
  std::size_t count = 0;
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_resetToUnicode(conv);
    UChar* target = units.data();
    const char* source = bytes;
    ucnv_toUnicode(conv, &target, units.data() + units.size(), &source, bytes + length, offsets.data(), true,
                   &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      units.resize(units.size() * 2);
      offsets.resize(units.size());
      continue;
    }
    if (U_FAILURE(status)) return String();
    count = static_cast<std::size_t>(target - units.data());
    break;
  }

  String out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const char16_t unit = units[k];
    const int32_t start = offsets[k];
    if (!IsEscapeUnit(unit) || start < 0) {
      out.push_back(unit);
      continue;
    }
    std::size_t next = k + 1;
    while (next < count && offsets[next] == start) ++next;
    const std::size_t end = next < count && offsets[next] > start ? static_cast<std::size_t>(offsets[next]) : length;
    const auto first = static_cast<unsigned char>(bytes[start]);
    if (end == static_cast<std::size_t>(start) + 1 && first == unit - kEscapeBase) {
      out.push_back(unit);  // an escaped byte
      continue;
    }
    // A character of the escape range spelled by the name itself: kept as the escapes of
    // its bytes, so that encoding gives those bytes back and not the one escape byte.
    for (std::size_t i = static_cast<std::size_t>(start); i < end; ++i) {
      auto b = static_cast<unsigned char>(bytes[i]);
      out.push_back(b >= 0x80 ? static_cast<char16_t>(kEscapeBase + b) : static_cast<char16_t>(b));
    }
    k = next - 1;
  }
  return out;
}

namespace Detail {

void ResetPathConverter(const char* codePage) {
  Common::MutexLock lock(g_codecMutex);
  if (UConverter* conv = g_converter.exchange(nullptr)) ucnv_close(conv);
  g_codePage = codePage;
}

bool IsPathConverterOpen() { return g_converter.load() != nullptr; }

std::string PathConverterName() {
  Common::MutexLock lock(g_codecMutex);
  UConverter* conv = g_converter.load();
  if (conv == nullptr) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  const char* name = ucnv_getName(conv, &status);
  return U_SUCCESS(status) && name ? name : "";
}

}  // namespace Detail
