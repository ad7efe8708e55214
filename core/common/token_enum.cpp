/*
 * Implements CreateTokenEnumerator. Every string is converted to UTF-16 up front into a vector,
 * which the enumerator walks with an index cursor. Reading or advancing past the end throws Error
 * 0xB, carrying kSource and the method's name.
 */
#include "core/common/token_enum.h"

#include <vector>

#include "core/common/error.h"

namespace Common {
namespace {

constexpr SourceFile kSource{"core/common/token_enum", 0x37b0aad561c5c160ULL};
constexpr ErrorCode kErrorNoData = 0xB;

class TokenEnumeratorImpl final : public TokenEnumerator {
 public:
  explicit TokenEnumeratorImpl(std::vector<String> tokens) : tokens_(std::move(tokens)) {}

  bool HasToken() const override { return cursor_ < tokens_.size(); }

  String GetToken() const override {
    if (!HasToken()) throw Error(kErrorNoData, MessageId::NoDataAvailable, kSource.At("GetToken", 96));
    return tokens_[cursor_];
  }

  void Next() override {
    if (!HasToken()) throw Error(kErrorNoData, MessageId::NoDataAvailable, kSource.At("Next", 105));
    ++cursor_;
  }

 private:
  std::vector<String> tokens_;
  std::size_t cursor_ = 0;
};

}  // namespace

// An empty range, where first == last, gives an enumerator whose HasToken is false from the start.
std::unique_ptr<TokenEnumerator> CreateTokenEnumerator(const char* const* first, const char* const* last) {
  std::vector<String> tokens;
  for (; first != last; ++first) {
    String token;
    Utf8ToUtf16(token, *first);  // invalid sequences follow the conversion's own rules
    tokens.push_back(std::move(token));
  }
  return std::make_unique<TokenEnumeratorImpl>(std::move(tokens));
}

}  // namespace Common
