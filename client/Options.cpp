// SPDX-License-Identifier: MIT
#include "client/Options.h"

#include <QFileInfo>
#include <QString>

#include <charconv>
#include <string_view>

#include "client/ControlSite.h"

namespace skarvel {

// Printed as the answer to --help or -h.
const char* const kUsage = R"(usage: skarvel [--pop-port N] [--security 0|1|2] [--trusted-certificates FILE]
               [--auth-method 0-9]

Opens the Lumaret window, which hosts the Mirvo.Pop3Mail control: type the account name, the
password and the POP3 server, press Connect, then STAT, LIST, RETR and DELE (RETR and DELE
take the message number in the small box), and Close.

  --pop-port N                 connect to port N (1 to 65535) of the server; without it the
                               control's own default applies (110, the POP3 port)
  --security 0|1|2             0 no TLS (the default); 1 STLS: connect in plain, then start
                               TLS before any credential; 2 TLS from the first byte (usually
                               with --pop-port 995)
  --trusted-certificates FILE  a PEM file whose certificates are trusted besides the system's
                               store: a private certificate authority or a self-signed server
  --auth-method 0-9            0 USER/PASS (the default); 1 SASL PLAIN; 2 SASL XOAUTH2, the
                               password field holding the OAuth 2.0 access token; 3 APOP;
                               4 CRAM-MD5; 5 SCRAM-SHA-256; 6 SCRAM-SHA-1; 7 OAUTHBEARER
                               (a token, as 2); 8 LOGIN; 9 the strongest the server offers
  --help                       show this text
  --version                    show the version

The control is found through the registry at $AUTOMATION_REGISTRY, else the user's own
registry (register it with: regctl register PATH/libmirvo.so).
)";

namespace {

// A whole decimal number from `low` to `high`, nothing around it.
std::optional<long> Number(std::string_view text, long low, long high) {
  // std::from_chars accepts neither blanks nor a leading '+', and sets ec on a value too large for
  // long, so " 80", "+80" and a long run of digits all fail.
  long value = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  // `at != end` rejects trailing text: "110x" stops at 'x'. For example, "0" fails for --pop-port
  // because its range starts at 1.
  if (text.empty() || ec != std::errc() || at != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::string Quoted(std::string_view value) { return "\"" + std::string(value) + "\""; }

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
  Options out;
  // argv[0] comes first in rest so rest can serve as Qt's own argument list.
  if (argc > 0) out.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // --help and --version end parsing at once: arguments after them are neither read nor checked.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    if (arg == "--version") {
      out.version = true;
      return out;
    }
    const bool ours = arg == "--pop-port" || arg == "--security" ||
                      arg == "--trusted-certificates" || arg == "--auth-method";
    if (!ours) {
      out.rest.push_back(argv[i]);  // options of Qt itself, such as -platform
      continue;
    }
    // An option of ours as the last argument has no value to take.
    if (i + 1 >= argc) {
      error = std::string(arg) + " needs a value";
      return std::nullopt;
    }
    // The next argument is always taken as the value, even when it begins with "--".
    const std::string_view value = argv[++i];
    // Giving an option twice keeps its last value.
    if (arg == "--pop-port") {
      const auto port = Number(value, 1, 65535);
      if (!port) {
        error = "--pop-port needs a port number from 1 to 65535, not " + Quoted(value);
        return std::nullopt;
      }
      out.popPort = static_cast<std::int32_t>(*port);
    } else if (arg == "--security") {
      const auto security = Number(value, 0, 2);
      if (!security) {
        error = "--security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not " +
                Quoted(value);
        return std::nullopt;
      }
      out.security = static_cast<std::int16_t>(*security);
    } else if (arg == "--auth-method") {
      const auto method = Number(value, 0, 9);
      if (!method) {
        error = "--auth-method needs a login method from 0 to 9, not " +
                Quoted(value);
        return std::nullopt;
      }
      out.authMethod = static_cast<std::int16_t>(*method);
    } else {
      // The file is checked when the options are read, decoded from the local 8-bit encoding.
      const QFileInfo file(QString::fromLocal8Bit(value.data(), static_cast<qsizetype>(value.size())));
      if (value.empty() || !file.isFile() || !file.isReadable()) {
        error = "--trusted-certificates needs a readable PEM file, not " + Quoted(value);
        return std::nullopt;
      }
      out.trustedCertificates = std::string(value);
    }
  }
  return out;
}

// Unset options are skipped; with none set the result is S_OK.
platform::HResult ApplyOptions(const Options& options, ControlSite& control) {
  using platform::Variant;
  struct Setting {
    const char* property;
    std::optional<Variant> value;
  };
  const Setting settings[] = {
      {"PopPort", options.popPort ? std::optional(Variant::Long(*options.popPort)) : std::nullopt},
      {"Security",
       options.security ? std::optional(Variant::Integer(*options.security)) : std::nullopt},
      {"TrustedCertificates", options.trustedCertificates
                                  ? std::optional(Variant::String(*options.trustedCertificates))
                                  : std::nullopt},
      {"AuthMethod",
       options.authMethod ? std::optional(Variant::Integer(*options.authMethod)) : std::nullopt},
  };
  // Properties are set in the order of the table; the first failure ends the loop, and the
  // properties set before it stay set.
  for (const Setting& s : settings) {
    if (!s.value) continue;
    if (const platform::HResult hr = control.Set(s.property, *s.value); platform::Failed(hr)) {
      return hr;
    }
  }
  return platform::S_OK;
}

}  // namespace skarvel
