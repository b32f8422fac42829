#pragma once
// The error exits the image codecs give libjpeg and libpng (internal to the image layer). Both
// libraries report a fatal error by never returning from the handler: these longjmp back to
// the setjmp of the function that called into the library. Such a function holds no object
// with a destructor, so the jump skips nothing; its caller turns the jump into an error value.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

namespace CodecErrors {

// libjpeg's error manager with the jump target beside it (cinfo->err points at manager).
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] inline void jpegFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Points cinfo's errors at error, exiting through jpegFail.
inline void installJpegErrors(jpeg_common_struct* cinfo, JpegError& error) {
  cinfo->err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
}

inline void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings (an odd ancillary chunk, say) change nothing we return and are not printed.
inline void pngWarn(png_structp, png_const_charp) {}

}  // namespace CodecErrors
