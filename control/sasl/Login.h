// SPDX-License-Identifier: MIT
// The login's choices and exchanges behind one narrow interface: what a server announces
// (CAPA), which mechanism the automatic choice takes from that, and the SASL exchange of each
// mechanism, step by step. The connection only carries lines to and fro.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::sasl {

// The mechanisms, numbered as AuthMethod numbers them.
enum class Mechanism : std::int16_t {
  UserPass = 0,
  Plain = 1,
  XOAuth2 = 2,
  Apop = 3,
  CramMd5 = 4,
  ScramSha256 = 5,
  ScramSha1 = 6,
  OAuthBearer = 7,
  Login = 8,
  Automatic = 9,
};

// What a CAPA reply announces about logging in and UTF-8. Names ignore case.
struct Capabilities {
  bool answered = false;  // the server answered CAPA with "+OK"
  bool user = false;      // USER
  bool utf8 = false;      // UTF8
  bool utf8User = false;  // UTF8 USER: user names and passwords may be UTF-8
  std::vector<std::string> sasl;  // SASL's mechanism names, upper case

  // Takes one line of the reply (CR LF included or not).
  void AddLine(std::string_view line);
  [[nodiscard]] bool Offers(std::string_view mechanism) const;
};

// The automatic choice: the strongest mechanism announced, challenge mechanisms first, then
// those that send the password itself, only over TLS. None (Automatic) when nothing fits.
// A server that does not answer CAPA announces only its APOP timestamp; over TLS it is
// taken to speak USER/PASS, which every POP3 server did before CAPA existed.
[[nodiscard]] Mechanism Choose(const Capabilities& caps, bool apopTimestamp, bool tls);

// One SASL exchange, from the AUTH command to the server's final "+OK".
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The mechanism's name on the AUTH line.
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // Whether the first message goes on the AUTH line (RFC 5034's initial response).
  [[nodiscard]] virtual bool HasInitialResponse() const = 0;
  // The first message (when HasInitialResponse).
  [[nodiscard]] virtual std::string InitialResponse() = 0;

  struct Step {
    enum Kind : std::uint8_t {
      Send,         // send `bytes` (base64 on the wire) and wait
      SendOnError,  // the server reported an error: send `bytes`, its "-ERR" follows
      Refuse,       // a challenge that makes no sense: the server's line is the error
      Unproven,     // the server's proof of the password is wrong: end the login
    } kind;
    std::string bytes;
  };
  // The answer to a server challenge, decoded from base64; none when it was not base64.
  [[nodiscard]] virtual Step Answer(const std::optional<std::string>& challenge) = 0;
  // Whether the server has proved it knows the password (SCRAM); true for mechanisms
  // without such a proof. Asked when the server says "+OK".
  [[nodiscard]] virtual bool ServerProven() const { return true; }
};

// Where SCRAM's client nonces come from: fresh random bytes, unless a test has set its own.
using NonceSource = std::string (*)();
void SetNonceSource(NonceSource source);

struct Account {
  std::string_view user;
  std::string_view password;
  std::string_view host;  // the server's name and port, for OAUTHBEARER
  int port = 0;
};

// What one connection's login has learnt and is doing, forgotten when the next one starts.
struct LoginRecord {
  std::string apopTimestamp;  // from the greeting; "" when it had none
  Capabilities capabilities;  // from CAPA, when the login asked for it
  std::unique_ptr<Exchange> exchange;  // the SASL exchange in progress, if any
};

// The exchange for a SASL mechanism (Plain, XOAuth2, CramMd5, Scram*, OAuthBearer, Login);
// null for the others.
[[nodiscard]] std::unique_ptr<Exchange> StartExchange(Mechanism mechanism, const Account& account);

}  // namespace mirvo::sasl
