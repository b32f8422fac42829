#include "platform/image/ImageDecode.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "platform/image/CodecErrors.hpp"
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace {

using CodecErrors::jpegFail;
using CodecErrors::pngFail;
using CodecErrors::pngWarn;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool looksLikePng(std::span<const uint8_t> b) { return b.size() >= 8 && png_sig_cmp(b.data(), 0, 8) == 0; }
bool looksLikeJpeg(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

bool withinLimits(uint64_t width, uint64_t height) {
  return width > 0 && height > 0 && width <= ImageDecode::kMaxSide && height <= ImageDecode::kMaxSide &&
         width * height <= static_cast<uint64_t>(ImageDecode::kMaxPixels);
}

std::optional<ImageSize> pngHeaderSize(std::span<const uint8_t> b) {
  // Signature, then the IHDR chunk: length 13, type, width, height.
  if (!looksLikePng(b) || b.size() < 24 || be32(b.data() + 8) != 13 || std::memcmp(b.data() + 12, "IHDR", 4) != 0)
    return std::nullopt;
  const uint32_t w = be32(b.data() + 16), h = be32(b.data() + 20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return std::nullopt;
  return ImageSize{static_cast<int>(w), static_cast<int>(h)};
}

std::optional<ImageSize> jpegHeaderSize(std::span<const uint8_t> b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  size_t i = 2;
  while (i < b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return std::nullopt;
    const uint8_t marker = b[i++];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end of image or scan before any frame
    if (i + 2 > b.size()) return std::nullopt;
    const size_t length = be16(b.data() + i);
    if (length < 2) return std::nullopt;
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      // length, precision, height, width
      if (length < 7 || i + 7 > b.size()) return std::nullopt;
      const int h = be16(b.data() + i + 3), w = be16(b.data() + i + 5);
      if (w == 0 || h == 0) return std::nullopt;
      return ImageSize{w, h};
    }
    i += length;
  }
  return std::nullopt;
}

// Allocates the picture the header named; none when memory runs out.
std::optional<Image> allocate(int width, int height) {
  try {
    return Image(width, height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---- PNG ---------------------------------------------------------------------------------
// libpng reports errors by longjmp. The functions that call setjmp hold no object with a
// destructor, so the jump skips nothing; everything lives in the job.

struct PngJob {
  std::span<const uint8_t> bytes;
  size_t offset = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  bool tooLarge = false;
};

void pngReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->bytes.size() - job->offset < count) png_error(png, "truncated");
  std::memcpy(out, job->bytes.data() + job->offset, count);
  job->offset += count;
}
bool pngReadHeader(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_read_fn(job->png, job, pngReadBytes);
  png_set_chunk_malloc_max(job->png, 8'000'000);  // text and profile chunks
  png_read_info(job->png, job->info);
  int depth = 0, colour = 0;
  png_get_IHDR(job->png, job->info, &job->width, &job->height, &depth, &colour, nullptr, nullptr, nullptr);
  if (!withinLimits(job->width, job->height)) {
    job->tooLarge = true;
    return false;
  }
  // Everything to 8-bit RGBA: palette and low bit depths expanded, transparency chunks to
  // alpha, 16 bits cut to 8, grey to RGB, an opaque alpha added where there is none.
  png_set_expand(job->png);
  png_set_strip_16(job->png);
  png_set_gray_to_rgb(job->png);
  png_set_add_alpha(job->png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(job->png);
  png_read_update_info(job->png, job->info);
  return png_get_rowbytes(job->png, job->info) == static_cast<size_t>(job->width) * 4;
}

bool pngReadPixels(PngJob* job, png_bytep* rows) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_image(job->png, rows);
  return true;
}

std::optional<Image> decodePng(std::span<const uint8_t> bytes, ImageDecodeError& why) {
  why = ImageDecodeError::corrupt;
  PngJob job;
  job.bytes = bytes;
  job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarn);
  if (!job.png) return std::nullopt;
  job.info = png_create_info_struct(job.png);
  std::optional<Image> image;
  if (job.info && pngReadHeader(&job)) {
    image = allocate(static_cast<int>(job.width), static_cast<int>(job.height));
    if (image) {
      std::vector<png_bytep> rows(job.height);
      for (png_uint_32 y = 0; y < job.height; ++y) rows[y] = image->pixel(0, static_cast<int>(y));
      if (!pngReadPixels(&job, rows.data())) image.reset();
    }
  } else if (job.tooLarge) {
    why = ImageDecodeError::tooLarge;
  }
  png_destroy_read_struct(&job.png, job.info ? &job.info : nullptr, nullptr);
  return image;
}

// ---- JPEG --------------------------------------------------------------------------------
// The same shape as PNG: libjpeg's error exit longjmps back into the function that set it.

struct JpegJob {
  jpeg_decompress_struct cinfo;
  CodecErrors::JpegError error;
  jpeg_progress_mgr progress;
  bool tooLarge = false;
};

// Warnings that mean pixels were lost (a cut file, damaged entropy data) end the decode: the
// library would otherwise fill the rest with grey and report success. The others (extra bytes
// before a marker, odd progression parameters) are harmless and ignored.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level != -1) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      jpegFail(cinfo);
    default:
      break;
  }
}

void jpegProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor &&
      reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > ImageDecode::kMaxJpegScans)
    jpegFail(cinfo);
}

bool jpegReadHeader(JpegJob* job, std::span<const uint8_t> bytes) {
  if (setjmp(job->error.jump)) return false;
  jpeg_mem_src(&job->cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&job->cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (!withinLimits(job->cinfo.image_width, job->cinfo.image_height)) {
    job->tooLarge = true;
    return false;
  }
  job->cinfo.out_color_space = JCS_EXT_RGBA;
  return true;
}

bool jpegReadPixels(JpegJob* job, Image* image) {
  if (setjmp(job->error.jump)) return false;
  jpeg_start_decompress(&job->cinfo);
  if (job->cinfo.output_width != static_cast<JDIMENSION>(image->width) ||
      job->cinfo.output_height != static_cast<JDIMENSION>(image->height) || job->cinfo.output_components != 4)
    return false;
  while (job->cinfo.output_scanline < job->cinfo.output_height) {
    JSAMPROW row = image->pixel(0, static_cast<int>(job->cinfo.output_scanline));
    if (jpeg_read_scanlines(&job->cinfo, &row, 1) != 1) return false;
  }
  return true;
}

bool jpegCreate(JpegJob* job) {
  if (setjmp(job->error.jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  return true;
}

std::optional<Image> decodeJpeg(std::span<const uint8_t> bytes, ImageDecodeError& why) {
  why = ImageDecodeError::corrupt;
  JpegJob job{};
  CodecErrors::installJpegErrors(reinterpret_cast<j_common_ptr>(&job.cinfo), job.error);
  job.error.manager.emit_message = jpegMessage;
  job.progress.progress_monitor = jpegProgress;
  if (!jpegCreate(&job)) return std::nullopt;
  job.cinfo.progress = &job.progress;
  std::optional<Image> image;
  if (jpegReadHeader(&job, bytes)) {
    image = allocate(static_cast<int>(job.cinfo.image_width), static_cast<int>(job.cinfo.image_height));
    if (image && !jpegReadPixels(&job, &*image)) image.reset();
  } else if (job.tooLarge) {
    why = ImageDecodeError::tooLarge;
  }
  jpeg_destroy_decompress(&job.cinfo);
  return image;
}

}  // namespace

namespace ImageDecode {

std::optional<Image> decode(std::span<const uint8_t> bytes, ImageDecodeError* why) {
  ImageDecodeError error = ImageDecodeError::notAnImage;
  std::optional<Image> image;
  // The header's own size is checked first, so an absurd claim is refused before either
  // library sets anything up; the libraries' parse is checked again before allocating.
  const std::optional<ImageSize> claimed = pixelSize(bytes);
  if (claimed && !withinLimits(static_cast<uint64_t>(claimed->width), static_cast<uint64_t>(claimed->height))) {
    error = ImageDecodeError::tooLarge;
  } else if (looksLikePng(bytes)) {
    image = decodePng(bytes, error);
  } else if (looksLikeJpeg(bytes)) {
    image = decodeJpeg(bytes, error);
  }
  if (!image && why) *why = error;
  return image;
}

std::optional<ImageSize> pixelSize(std::span<const uint8_t> bytes) {
  if (looksLikePng(bytes)) return pngHeaderSize(bytes);
  return jpegHeaderSize(bytes);
}

std::string_view describe(ImageDecodeError error) {
  switch (error) {
    case ImageDecodeError::notAnImage:
      return "The data is neither a PNG nor a JPEG image.";
    case ImageDecodeError::tooLarge:
      return "The image is larger than the decoder accepts.";
    case ImageDecodeError::corrupt:
      return "The image data is damaged or incomplete.";
  }
  return "The image could not be read.";
}

}  // namespace ImageDecode
