#pragma once
// A changer's inventory as the changer model reads it, element by element, numbered the way
// Debian's mtx numbers them: data transfer elements from 0, storage elements from 1 with the
// import/export elements after them.

#include <cstdint>
#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/include/changer.h"

struct ListedElement {
  std::string key;  // "D0", "S1", ...; import/export elements continue the "S" numbers
  bool importExport = false;
  std::uint32_t address = 0;
  bool full = false;
  std::string barcode;
  std::uint32_t mediaType = 0;
  Mtx::DeviceInfo drive;  // data transfer elements only
};

std::vector<ListedElement> ListInventory(Mtx::Changer& changer);

// One line per element, in the order listed.
std::string FormatInventory(const std::vector<ListedElement>& elements);
