#pragma once
// WebPages: the pages the web remote serves, as bytes built into the program from
// src/remote/web/ (index.html: the phone page; face.html: the TV face page). Any thread.
#include <string_view>

namespace WebPages {

std::string_view phonePage();
std::string_view facePage();

}  // namespace WebPages
