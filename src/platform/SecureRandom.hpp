#pragma once
// Secure random bytes from the kernel's generator (getrandom). Any thread; not real-time
// (it may block once at boot until the generator is seeded).
#include <cstddef>
#include <cstdint>

namespace SecureRandom {
// Fills out with size random bytes; false when the generator failed (out is then zeroed).
bool fill(uint8_t* out, std::size_t size);
// Tests: the next `draws` fills fail as a broken generator's would (this process, any thread).
void failNextForTesting(int draws);
}  // namespace SecureRandom
