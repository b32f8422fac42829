/*
 * Converts between libplist node trees and JSON values. Reading takes bytes to a libplist tree and
 * then walks that tree recursively into JSON; writing builds a tree from JSON the same way and has
 * libplist turn it into XML text. A scoped owner frees the finished tree on every return. The
 * recursive helpers pass a failure upwards as an empty optional or a null node, and the file
 * functions wrap the in-memory ones.
 */
#include "platform/PropertyList.hpp"

#include <plist/plist.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "platform/Paths.hpp"

namespace {

// Levels count from 0 at the top dictionary, both when reading and when writing. The limit bounds
// the recursion, and so the stack that nested input can use up.
constexpr int kMaxDepth = 32;
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

using Owned = std::unique_ptr<void, void (*)(plist_t)>;

// An empty result means either a kind that is skipped (a date, data) or nesting past the limit.
// The container cases tell the two apart by the child's node type: an array or dictionary comes
// back empty only when something in it nests too deep, and that fails the whole tree.
std::optional<nlohmann::json> toJSON(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return nlohmann::json(b != 0);
    }
    case PLIST_UINT: {
      // libplist keeps integers as 64 bits with a sign flag of its own; the binary form's
      // negative values come back as large unsigned ones, which two's complement restores.
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // For example, 18446744073709551615 (all 64 bits set) becomes -1.
      return nlohmann::json(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return nlohmann::json(d);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return nlohmann::json(std::string(s ? s : "", s ? length : 0));
    }
    case PLIST_ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      const uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        auto value = toJSON(item, depth + 1);
        // A skipped entry leaves no gap: an array of 1, a date and 2 is read as [1, 2], so later
        // positions shift down.
        if (!value) {
          if (plist_get_node_type(item) == PLIST_ARRAY || plist_get_node_type(item) == PLIST_DICT) return std::nullopt;
          continue;  // a date or data entry
        }
        out.push_back(std::move(*value));
      }
      return out;
    }
    case PLIST_DICT: {
      nlohmann::json out = nlohmann::json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      if (!it) return out;
      bool whole = true;
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        // The key is a copy that the caller must free on each pass, while the item still belongs
        // to the tree. A null item marks the end.
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        auto value = toJSON(item, depth + 1);
        if (!value && (plist_get_node_type(item) == PLIST_ARRAY || plist_get_node_type(item) == PLIST_DICT))
          whole = false;
        if (value && key) out[key] = std::move(*value);
        free(key);
        // Leaves by break, not return, so that the iterator is still freed below.
        if (!whole) break;
      }
      free(it);
      if (!whole) return std::nullopt;
      return out;
    }
    default:
      return std::nullopt;  // dates, data, keys, uids
  }
}

// Whether a text or key of the tree holds a NUL byte. The binary form can carry one, and
// libplist aborts the process when asked for such a key; its XML writer copies every text whole,
// so the XML form shows it.
bool holdsNul(plist_t root) {
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &text, &length);
  // A tree that yields no XML cannot be checked, so it counts as holding a NUL and parse() refuses
  // it.
  if (!text) return true;
  const bool nul = std::memchr(text, 0, length) != nullptr;
  plist_to_xml_free(text);
  return nul;
}

// Returns a new node that the caller owns. Unlike reading, nothing is skipped: a null, or nesting
// past the limit, at any level makes the whole conversion return null.
plist_t fromJSON(const nlohmann::json& value, int depth) {
  if (depth > kMaxDepth) return nullptr;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return plist_new_bool(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
    case nlohmann::json::value_t::number_float:
      return plist_new_real(value.get<double>());
    case nlohmann::json::value_t::string:
      return plist_new_string(value.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::array: {
      plist_t out = plist_new_array();
      for (const auto& item : value) {
        plist_t node = fromJSON(item, depth + 1);
        if (!node) {
          // Freeing the container also frees the children already attached to it.
          plist_free(out);
          return nullptr;
        }
        plist_array_append_item(out, node);
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      plist_t out = plist_new_dict();
      for (const auto& [key, item] : value.items()) {
        plist_t node = fromJSON(item, depth + 1);
        if (!node) {
          plist_free(out);
          return nullptr;
        }
        // The dictionary takes over the node here, so only the container has to be freed later.
        plist_dict_set_item(out, key.c_str(), node);
      }
      return out;
    }
    default:
      return nullptr;
  }
}

}  // namespace

namespace PropertyList {

std::optional<nlohmann::json> parse(std::string_view bytes) {
  // libplist takes a 32-bit length; a larger size would be cut by the cast below.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  Owned owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  // Has to come before toJSON, which asks libplist for the keys.
  if (bytes.starts_with("bplist") && holdsNul(root)) return std::nullopt;
  return toJSON(root, 0);
}

std::optional<nlohmann::json> readDictionary(const std::filesystem::path& path) {
  std::error_code ec;
  // Turns away directories and pipes before the open, which could block on a pipe.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A file that shrank since it was measured fails this read. An empty file passes it and is then
  // refused by parse().
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return parse(bytes);
}

std::optional<std::string> xml(const nlohmann::json& dict) {
  if (!dict.is_object()) return std::nullopt;
  plist_t root = fromJSON(dict, 0);
  if (!root) return std::nullopt;
  Owned owner(root, plist_free);
  char* text = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &text, &length);
  if (!text) return std::nullopt;
  std::string out(text, length);
  plist_to_xml_free(text);
  return out;
}

bool writeXML(const std::filesystem::path& path, const nlohmann::json& dict) {
  auto text = xml(dict);
  // The text is made first, so a value with no XML form leaves the file at path untouched.
  return text && Paths::writeFileAtomically(path, *text, 0644);
}

}  // namespace PropertyList
