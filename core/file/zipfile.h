#pragma once
// The zip archive reader: a read-only directory over a zip archive (one disk, members
// stored or raw-deflated, checked by CRC-32 at their end). In an ELF file the archive is
// the section ".zip", whose last 22 bytes are the end record; in any other file the end
// record is searched for backwards from the end, past a comment of at most 65513 bytes.

#include "core/include/file/dir.h"

// Builds the archive's directory over the file, which it takes over. Null (the file
// deleted) when the file holds no usable archive. The caller owns the result; its members
// and iterators keep the archive open as long as they live.
si_dir* OpenZipArchive(ri_file* file);
