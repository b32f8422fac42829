/*
 * Turns a picture into JPEG or PNG bytes in memory through libjpeg and libpng. The public
 * functions check that the pixel buffer matches the stated dimensions, set up a job struct and let
 * a helper make the library calls that may fail. An error jumps back to the setjmp in that helper,
 * which then returns false. The job stays with the public function, so it can destroy the
 * library's structs after either outcome.
 */
#include "platform/image/ImageEncode.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/image/CodecErrors.hpp"

namespace {

// ---- JPEG --------------------------------------------------------------------------------
// libjpeg's error exit longjmps back into jpegWrite, which holds no object with a destructor.

struct JpegWriteJob {
  jpeg_compress_struct cinfo;
  CodecErrors::JpegError error;
  unsigned char* out = nullptr;  // malloc'd by the library's memory destination
  unsigned long outSize = 0;
};

// The job lives in the caller's frame, so what changed in it after setjmp is still defined after a
// jump; changed locals of this function would not be.
bool jpegWrite(JpegWriteJob* job, const Image* image, int quality) {
  if (setjmp(job->error.jump)) return false;
  jpeg_create_compress(&job->cinfo);
  jpeg_mem_dest(&job->cinfo, &job->out, &job->outSize);
  job->cinfo.image_width = static_cast<JDIMENSION>(image->width);
  job->cinfo.image_height = static_cast<JDIMENSION>(image->height);
  job->cinfo.input_components = 4;
  job->cinfo.in_color_space = JCS_EXT_RGBX;  // the fourth byte of each pixel is skipped
  // The defaults depend on in_color_space, so that is set first. They also set a quality of their
  // own, so the wanted one must follow.
  jpeg_set_defaults(&job->cinfo);
  jpeg_set_quality(&job->cinfo, quality, TRUE);
  jpeg_start_compress(&job->cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    // The library reads the row without writing it.
    JSAMPROW row = const_cast<uint8_t*>(image->pixel(0, static_cast<int>(job->cinfo.next_scanline)));
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  return true;
}

// ---- PNG ---------------------------------------------------------------------------------

struct PngWriteJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t>* out = nullptr;
};

void pngWriteBytes(png_structp png, png_bytep data, size_t count) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    job->out->insert(job->out->end(), data, data + count);
  } catch (const std::bad_alloc&) {
    grown = false;  // no exception may cross the library's C frames
  }
  // Raised outside the handler because png_error does not return: a jump out of the catch block
  // would skip the end of the exception's handling.
  if (!grown) png_error(png, "out of memory");
}
// The bytes are already in the vector, so there is nothing to flush. Passing null instead would
// select libpng's own flush, which takes the io pointer for a FILE*.
void pngFlush(png_structp) {}

// The row pointers come from the caller so that no vector with a destructor sits in the frame a
// jump returns to.
bool pngWrite(PngWriteJob* job, png_bytep* rows, const Image* image) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_set_write_fn(job->png, job, pngWriteBytes, pngFlush);
  png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height),
               8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(job->png, job->info);
  png_write_image(job->png, rows);
  png_write_end(job->png, nullptr);
  return true;
}

}  // namespace

namespace ImageEncode {

std::optional<std::vector<uint8_t>> jpeg(const Image& image, int quality) {
  if (image.empty() || image.rgba.size() != image.stride() * static_cast<size_t>(image.height)) return std::nullopt;
  // The braces zero cinfo, so destroying it does nothing if creation failed early.
  JpegWriteJob job{};
  // Must come before jpegWrite, since creating the compressor can already report an error.
  CodecErrors::installJpegErrors(reinterpret_cast<j_common_ptr>(&job.cinfo), job.error);
  const bool ok = jpegWrite(&job, &image, std::clamp(quality, 1, 100));
  jpeg_destroy_compress(&job.cinfo);
  std::optional<std::vector<uint8_t>> result;
  if (ok && job.out && job.outSize > 0) {
    try {
      result.emplace(job.out, job.out + job.outSize);
    } catch (const std::bad_alloc&) {
      result.reset();
    }
  }
  std::free(job.out);
  return result;
}

std::optional<std::vector<uint8_t>> png(const Image& image) {
  if (image.empty() || image.rgba.size() != image.stride() * static_cast<size_t>(image.height)) return std::nullopt;
  std::vector<uint8_t> out;
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) rows[static_cast<size_t>(y)] = const_cast<uint8_t*>(image.pixel(0, y));
  PngWriteJob job;
  job.out = &out;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, CodecErrors::pngFail, CodecErrors::pngWarn);
  if (!job.png) return std::nullopt;
  job.info = png_create_info_struct(job.png);
  // Without an info struct the write is skipped, but the write struct is still destroyed below.
  const bool ok = job.info && pngWrite(&job, rows.data(), &image);
  png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace ImageEncode
