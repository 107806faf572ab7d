// Whole-file input for the host tools: every failure comes back as a
// message, never as an exception.
#pragma once

#include "boot/core/types.h"

#include <string>
#include <vector>

namespace host_io {

// Reads the whole file at `path` into *bytes. On failure returns false with
// the reason in *error ("cannot open: ...", "cannot read: ..." with the
// system's text for the error); the caller adds the file's name.
bool read_file(const std::string& path, std::vector<u8>* bytes, std::string* error);

}  // namespace host_io
