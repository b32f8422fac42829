/*
 * Hands out the embedded pages as views over the build's byte arrays, each paired with its own
 * size symbol, so nothing is copied, no terminating zero is needed, and the views stay valid for
 * the whole run.
 */
#include "remote/WebPages.hpp"

#include <cstddef>

// Written by the build from src/remote/web/*.html (cmake/EmbedFile.cmake).
extern const unsigned char quillary_web_phone[];
extern const std::size_t quillary_web_phone_size;
extern const unsigned char quillary_web_face[];
extern const std::size_t quillary_web_face_size;
extern const unsigned char quillary_web_sign[];
extern const std::size_t quillary_web_sign_size;

namespace WebPages {

std::string_view phonePage() {
  return {reinterpret_cast<const char*>(quillary_web_phone), quillary_web_phone_size};
}

std::string_view facePage() {
  return {reinterpret_cast<const char*>(quillary_web_face), quillary_web_face_size};
}

std::string_view signScript() {
  return {reinterpret_cast<const char*>(quillary_web_sign), quillary_web_sign_size};
}

}  // namespace WebPages
