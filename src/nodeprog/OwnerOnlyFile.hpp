#pragma once
// Reading the node program's secret files (pairing key, interface-map key, hello token): the
// file must be a regular file that only its owner can read or write, so a secret never sits
// in a file others can read. Main thread, at start.
#include <optional>
#include <string>

// The file's text; none with a sentence in error (missing, not a file, open to others).
// what names the file in the sentence ("key file").
std::optional<std::string> readOwnerOnlyFile(const std::string& path, const char* what, std::string* error);
