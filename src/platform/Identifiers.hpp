#pragma once
// Random identifiers: version-4 UUIDs from the kernel's secure generator, written upper-case
// 8-4-4-4-12 ("3F2504E0-4F89-41D3-9A0C-0305E82C3301"). Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Identifiers {

using UUIDBytes = std::array<uint8_t, 16>;

// A new random UUID in its upper-case text form.
std::string newUUID();
// The text form of 16 bytes (upper-case 8-4-4-4-12).
std::string formatUUID(const UUIDBytes& bytes);
// The bytes of a UUID text (either case, exactly 8-4-4-4-12); none for anything else.
std::optional<UUIDBytes> parseUUID(std::string_view text);

}  // namespace Identifiers
