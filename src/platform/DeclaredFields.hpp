#pragma once
// Declared fields: a struct declares its stored members through one list macro, which also
// gives their names in declaration order, so code that must cover every member of a type (the
// plan fingerprint's field audit) reads the type's own definition; adding, renaming or dropping
// a member in the list changes the names. C++ has no reflection, and the list is the members'
// only declaration, so it cannot drift from them.
//
//   #define BIQUAD_COEFFS_FIELDS(F) F(float, b0, = 1.0f) F(float, b1, = 0.0f) ...
//   struct BiquadCoeffs { DECLARED_FIELDS(BIQUAD_COEFFS_FIELDS) ... };
//   BiquadCoeffs::fieldNames()  // {"b0", "b1", ...}
//
// Each entry is F(type, name, initialiser); the initialiser may be empty and may hold commas;
// a type with a comma goes through an alias. Declaring through the list adds no data member
// and keeps an aggregate an aggregate. Pure; any thread.
#include <array>
#include <string_view>

#define DECLARED_FIELD_MEMBER(type, name, ...) type name __VA_ARGS__;
#define DECLARED_FIELD_NAME(type, name, ...) std::string_view(#name),

#define DECLARED_FIELDS(LIST)                                           \
  LIST(DECLARED_FIELD_MEMBER)                                           \
  static constexpr auto fieldNames() {                                  \
    return std::to_array<std::string_view>({LIST(DECLARED_FIELD_NAME)}); \
  }
