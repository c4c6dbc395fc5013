// The C boundary's internals: the JSON writing shared by every engine
// document, and the session record behind a QvSession handle.
#pragma once

#include "device.h"
#include "found.h"
#include "partition.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The JSON string literal of a UTF-8 text, quotes included. Malformed UTF-8
// is written as U+FFFD so that the document stays valid.
std::string json_string(std::string_view text);

// {"ok":false,"error":<message>}
std::string error_json(std::string_view message);

// The comma-joined volume objects of a probe document.
std::string layout_json(const std::vector<Volume>& volumes);

}  // namespace qv
