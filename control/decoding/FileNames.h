// SPDX-License-Identifier: MIT
// Names for saved attachments: whatever a message calls a file, the name it is saved under is
// one plain file name that every common file system takes.
#pragma once

#include <string>
#include <string_view>

namespace mirvo::decoding {

// The longest name saved, in bytes of UTF-8.
inline constexpr std::size_t MaxNameBytes = 255;

// The usual extension, with its dot, of a type given as "type/subtype" in lower case;
// ".bin" for a type without one.
[[nodiscard]] std::string ExtensionFor(std::string_view contentType);

// `name` (as decoded from the message) made safe to create inside a folder: path separators,
// runs of dots, a leading dot, control characters (NUL included), bytes that are not UTF-8 and
// characters some file system refuses become "_" (one for each run of them), so the name keeps
// its words; trailing dots and spaces are dropped; a name reserved by a common file system
// (CON, NUL, COM1, ...) gets a leading "_"; and a name over MaxNameBytes is cut at a character
// boundary, keeping its extension. A name with nothing left is "attachment" with the
// extension of `contentType`.
[[nodiscard]] std::string SafeFileName(std::string_view name, std::string_view contentType);

// The `n`th name to try for a safe name: the name itself for 1, "name (n).ext" after that,
// still within MaxNameBytes.
[[nodiscard]] std::string NumberedName(std::string_view safeName, int n);

}  // namespace mirvo::decoding
