#pragma once
// The SHA-256 of "abc" in lower-case hex: the digest the update tests' manifests carry.
#include <string>

inline const std::string abcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
