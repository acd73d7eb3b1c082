// SPDX-License-Identifier: MIT
// The decoder on any text, saving into a scratch folder: it returns for every input, and
// every attachment it reports saved lies in that folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "control/decoding/Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = [] {
    std::string path = (std::filesystem::temp_directory_path() / "mirvo-fuzz-decode").string();
    std::filesystem::create_directories(path);
    return path;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mirvo::decoding::DecodedMessage decoded =
      mirvo::decoding::Decode(text, {.AttachmentFolder = folder});
  for (const auto& attachment : decoded.Attachments) {
    if (attachment.SavedPath.empty()) continue;
    if (std::filesystem::path(attachment.SavedPath).parent_path() != folder) std::abort();
    std::filesystem::remove(attachment.SavedPath);
  }
  return 0;
}
