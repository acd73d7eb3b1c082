// SPDX-License-Identifier: MIT
// Certificates in a PEM file, as TrustedCertificates names one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// Appends to `der` every certificate (a "BEGIN CERTIFICATE" block that decodes to one) of the
// file at `path` (UTF-8), in the order of the file. False when the file cannot be read;
// a readable file without certificates returns true and appends nothing.
[[nodiscard]] bool ReadPemCertificates(std::string_view path, std::vector<std::string>& der);

// The same for PEM text already read.
void PemCertificates(std::string_view text, std::vector<std::string>& der);

}  // namespace platform::win32
