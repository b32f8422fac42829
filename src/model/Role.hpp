#pragma once
// Role: what a channel plays in the array (front left, voice, front right, bass, rear and
// height pairs), and RoleSet, the set of roles one channel carries. The case order L … TR
// (indices 0 … 7) is part of the contract: role sets iterate in it and badges list codes in it.
// Pure values; any thread (RoleSet is trivially copyable and safe on the real-time thread).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "model/RawValue.hpp"

enum class Role : std::uint8_t { L, C, R, SUB, RL, RR, TL, TR };

inline constexpr std::array<Role, 8> allRoles = {Role::L,  Role::C,  Role::R,  Role::SUB,
                                                 Role::RL, Role::RR, Role::TL, Role::TR};

// The text code: the case name ("L", "SUB", …).
std::string_view toRaw(Role role);
template <>
std::optional<Role> fromRaw<Role>(std::string_view text);

// Plain-language name in lower case: L "front left", C "voice", R "front right", SUB "bass",
// RL "rear left", RR "rear right", TL "height left", TR "height right".
std::string_view plainName(Role role);
// plainName with its first character upper-cased ("Voice", "Rear left").
std::string plainTitle(Role role);
// plainName + " (" + code + ")", e.g. "voice (C)".
std::string plainWithCode(Role role);
// The plain name of a known role code; any other text is returned unchanged ("??" → "??").
std::string plainNameForCode(std::string_view code);

// A set of roles as an 8-bit mask (bit i = case index i). Iterates in case order; building one
// from a list with duplicates gives the same set.
class RoleSet {
 public:
  constexpr RoleSet() = default;
  constexpr RoleSet(std::initializer_list<Role> roles) {
    for (Role r : roles) insert(r);
  }
  static constexpr RoleSet fromBits(std::uint8_t bits) {
    RoleSet s;
    s.bits_ = bits;
    return s;
  }

  constexpr std::uint8_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr int size() const {
    int n = 0;
    for (std::uint8_t b = bits_; b; b &= static_cast<std::uint8_t>(b - 1)) ++n;
    return n;
  }
  constexpr bool contains(Role r) const { return (bits_ & bit(r)) != 0; }
  constexpr void insert(Role r) { bits_ = static_cast<std::uint8_t>(bits_ | bit(r)); }
  constexpr void erase(Role r) { bits_ = static_cast<std::uint8_t>(bits_ & ~bit(r)); }
  constexpr void clear() { bits_ = 0; }
  // The first role in case order; none when empty.
  constexpr std::optional<Role> first() const {
    for (Role r : allRoles)
      if (contains(r)) return r;
    return std::nullopt;
  }

  constexpr RoleSet operator|(RoleSet o) const { return fromBits(bits_ | o.bits_); }
  constexpr RoleSet operator&(RoleSet o) const { return fromBits(bits_ & o.bits_); }
  constexpr RoleSet& operator|=(RoleSet o) {
    bits_ = static_cast<std::uint8_t>(bits_ | o.bits_);
    return *this;
  }
  constexpr bool operator==(const RoleSet&) const = default;

  class iterator {
   public:
    using value_type = Role;
    using difference_type = int;
    constexpr iterator() = default;
    constexpr iterator(std::uint8_t bits, int index) : bits_(bits), index_(index) { skip(); }
    constexpr Role operator*() const { return static_cast<Role>(index_); }
    constexpr iterator& operator++() {
      ++index_;
      skip();
      return *this;
    }
    constexpr iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    constexpr bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    constexpr void skip() {
      while (index_ < 8 && !(bits_ & (1u << index_))) ++index_;
    }
    std::uint8_t bits_ = 0;
    int index_ = 8;
  };
  constexpr iterator begin() const { return iterator(bits_, 0); }
  constexpr iterator end() const { return iterator(bits_, 8); }

  // The codes in case order joined by separator ("C+SUB" with "+").
  std::string codes(std::string_view separator) const;

 private:
  static constexpr std::uint8_t bit(Role r) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(r));
  }
  std::uint8_t bits_ = 0;
};
