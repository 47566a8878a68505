#pragma once
// PNG decoding for pictures the program keeps or a page hands over.
#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/fw/geometry.h"

namespace quarn::fw {

// The picture as 8-bit RGBA pixels; an error when the bytes are not a PNG the decoder can read.
Result<Image> decode_png(const Bytes& bytes);

}  // namespace quarn::fw
