#include "tarnveld/rsm/mtx/hcl/tapes_away.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace Hcl {

namespace {

// The lines of each owner (set by the run's thread alone), and the whole text that a handler
// reads. Each new text is a string of its own; the one before it is freed only when no reader
// lives, else it is kept for good (readers are handlers that end the process).
struct Owned {
  const void* owner;
  std::string lines;
};
std::vector<Owned>& Owners() {
  static std::vector<Owned> owners;
  return owners;
}
std::string& Settled() {
  static std::string settled;
  return settled;
}
std::atomic<const std::string*> published{nullptr};
std::atomic<int> readers{0};
static_assert(std::atomic<const std::string*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void Publish() {
  auto text = std::make_unique<std::string>(Settled());
  for (const Owned& owned : Owners()) *text += owned.lines;
  const std::string* before = published.exchange(text.release());
  // A reader that comes after this look reads the new text.
  if (readers.load() == 0) delete before;
}

}  // namespace

void TapesAway::Set(const void* owner, std::string lines) {
  auto& owners = Owners();
  const auto found = std::find_if(owners.begin(), owners.end(), [&](const Owned& o) { return o.owner == owner; });
  if (found == owners.end() && lines.empty()) return;
  if (found == owners.end()) {
    owners.push_back({owner, std::move(lines)});
  } else if (lines.empty()) {
    owners.erase(found);
  } else {
    if (found->lines == lines) return;
    found->lines = std::move(lines);
  }
  Publish();
}

void TapesAway::Settle(const void* owner, std::string lines) {
  std::erase_if(Owners(), [&](const Owned& o) { return o.owner == owner; });
  Settled() += lines;
  Publish();
}

void TapesAway::Clear() {
  Owners().clear();
  Settled().clear();
  Publish();
}

TapesAway::Reader::Reader() noexcept {
  readers.fetch_add(1);
  const std::string* text = published.load();
  text_ = text != nullptr ? text->c_str() : "";
}

TapesAway::Reader::~Reader() { readers.fetch_sub(1); }

}  // namespace Hcl
