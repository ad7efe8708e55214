#pragma once
// A pull-style enumerator: IsValid, Value, MoveNext until IsValid answers false.

namespace Drovant {

template <class T>
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // Whether the position is on an element.
  virtual bool IsValid() const = 0;
  virtual T Value() = 0;
  // One step forward; nothing past the end.
  virtual void MoveNext() = 0;
  // Back to the first element.
  virtual void Reset() = 0;
};

}  // namespace Drovant
