#pragma once
// IcoDecode: the icon formats of web sites ("favicon.ico") to an Image of straight-alpha RGBA.
// Made for hostile input: every offset and size is checked against the bytes, and the picture's
// size against ImageDecode's limits, before any pixel memory is allocated.
//
// An ICO file gives its entry of the largest width (the first of equals). A PNG-compressed entry
// goes to ImageDecode's PNG decoder; an uncompressed 32-bit (BGRA) or 24-bit (BGR plus the
// 1-bit AND mask) DIB is read here. A plain BMP file ("BM") of 24 or 32 bits goes through the
// same DIB code. Anything else (palettes, RLE, other depths, cursors) gives none, notAnImage.
// Pure functions; any normal thread.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/image/ImageDecode.hpp"

namespace IcoDecode {

// True when the bytes start like an ICO or a BMP file.
bool looksLikeIcon(std::span<const uint8_t> bytes);

// The picture, or none with the reason in *why (when given). A picture wider or taller than
// maxSide (at most ImageDecode::kMaxSide) is tooLarge, refused before its pixels are allocated.
std::optional<Image> decode(std::span<const uint8_t> bytes, ImageDecodeError* why = nullptr,
                            int maxSide = ImageDecode::kMaxSide);

}  // namespace IcoDecode
