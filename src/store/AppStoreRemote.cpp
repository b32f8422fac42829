// The web remote's calls that the store answers itself.
#include "store/AppStore.hpp"

void AppStore::setHelloAt(const std::string& uid, Time at) { helloAt[uid] = at; }
