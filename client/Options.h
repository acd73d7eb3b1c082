// SPDX-License-Identifier: MIT
// skarvel's command line: the connection settings it puts on the control before anyone logs
// in, and the options it leaves to Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Com.h"

namespace skarvel {

class ControlSite;

// The text of `skarvel --help`.
extern const char* const kUsage;

struct Options {
  bool help = false;
  bool version = false;
  std::optional<std::int32_t> popPort;
  std::optional<std::int16_t> security;
  std::optional<std::string> trustedCertificates;
  std::optional<std::int16_t> authMethod;
  // argv[0] and every argument that is not skarvel's own (Qt's, such as -platform).
  std::vector<char*> rest;
};

// Reads skarvel's options from the command line. A bad one yields nullopt and `error` says,
// on one line, which option and which value.
[[nodiscard]] std::optional<Options> ParseOptions(int argc, char** argv, std::string& error);

// Sets the options given on the control: PopPort, Security, TrustedCertificates, AuthMethod.
[[nodiscard]] platform::HResult ApplyOptions(const Options& options, ControlSite& control);

}  // namespace skarvel
