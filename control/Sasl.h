// SPDX-License-Identifier: MIT
// The client's side of the SASL mechanisms the login offers (RFC 4616 PLAIN, and XOAUTH2 as
// the large mail providers define it), encoded for the POP3 AUTH command (RFC 5034).
#pragma once

#include <string>
#include <string_view>

namespace mirvo {

// Standard base64 (RFC 4648) with padding.
[[nodiscard]] std::string Base64(std::string_view bytes);

// The PLAIN message: no authorisation identity, then the user and the password.
[[nodiscard]] std::string PlainResponse(std::string_view user, std::string_view password);

// The XOAUTH2 message for the user with an OAuth 2.0 bearer token.
[[nodiscard]] std::string XOAuth2Response(std::string_view user, std::string_view token);

}  // namespace mirvo
