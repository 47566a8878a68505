#pragma once
// A reader for XML property lists (the form a provisioning profile embeds): dict, array, string, key,
// integer, real, true, false, data and date, as JSON (data and date stay texts). Nesting deeper than
// 128 levels, unknown elements and malformed markup are refused.
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/base/result.h"

namespace quarn::push {

Result<Json> parse_xml_plist(std::string_view text);

}  // namespace quarn::push
