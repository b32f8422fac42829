#pragma once
// WebPages: the pages the web remote serves, as bytes built into the program from
// src/remote/web/ (phone.html: the phone page; face.html: the TV face page; sign.js: the
// request signing both pages load). Any thread.
#include <string_view>

namespace WebPages {

std::string_view phonePage();
std::string_view facePage();
std::string_view signScript();

}  // namespace WebPages
