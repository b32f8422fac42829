#pragma once
// QrCode: the module matrix of a QR code for a run of bytes (libqrencode, byte mode, the
// smallest version that holds them). Pure; any thread.
#include <optional>
#include <string_view>
#include <vector>

struct QrCode {
  enum class Level { L, M, Q, H };

  int size = 0;               // modules per side
  std::vector<bool> modules;  // size × size, row by row from the top left; true = dark

  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + static_cast<std::size_t>(x)]; }

  // The code of bytes (UTF-8 text is passed as its bytes); none when they do not fit a code.
  static std::optional<QrCode> encode(std::string_view bytes, Level level = Level::M);
};
