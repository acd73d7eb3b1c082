// SPDX-License-Identifier: MIT
#include "control/sasl/Login.h"

#include <algorithm>

#include "control/Sasl.h"
#include "control/sasl/Mechanisms.h"

namespace mirvo::sasl {

namespace {

// Uppercases ASCII letters only and leaves every other byte as it is, so capability and mechanism
// names match regardless of ASCII case.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The words of a line, its line end aside.
std::vector<std::string_view> Words(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Runs of spaces and tabs count as one separator, and a blank line gives no words. The views
  // point into the caller's line, so they are valid only while that text lives.
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    // When no separator follows, the word runs to the end of the line and the loop stops.
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return words;
}

// Each call draws 24 random bytes and base64-encodes them into a nonce. The base64 alphabet has no
// ",", which ScramClient requires of a nonce.
std::string RandomNonce() { return Base64(RandomBytes(24)); }

// Read each time a ScramExchange is built. SetNonceSource replaces it for every exchange built
// after the change.
NonceSource nonceSource = &RandomNonce;

class PlainExchange final : public Exchange {
 public:
  // The message is built once, here. Any mechanism other than Plain gets the XOAUTH2 format, and
  // StartExchange passes only Plain or XOAuth2.
  PlainExchange(Mechanism m, const Account& a)
      : mechanism_(m),
        message_(m == Mechanism::Plain ? PlainResponse(a.user, a.password)
                                        : XOAuth2Response(a.user, a.password)) {}
  std::string_view Name() const override {
    return mechanism_ == Mechanism::Plain ? "PLAIN" : "XOAUTH2";
  }
  bool HasInitialResponse() const override { return true; }
  std::string InitialResponse() override { return message_; }
  // A challenge after the message is how XOAUTH2 reports an error; the empty answer asks
  // for the "-ERR" that ends the exchange.
  Step Answer(const std::optional<std::string>&) override { return {Step::SendOnError, ""}; }

 private:
  Mechanism mechanism_;
  std::string message_;
};

class OAuthBearerExchange final : public Exchange {
 public:
  explicit OAuthBearerExchange(const Account& a)
      : message_(OAuthBearerResponse(a.user, a.password, a.host, a.port)) {}
  std::string_view Name() const override { return "OAUTHBEARER"; }
  bool HasInitialResponse() const override { return true; }
  std::string InitialResponse() override { return message_; }
  // The server's error in JSON; RFC 7628 has the client answer it with a lone 0x01.
  Step Answer(const std::optional<std::string>&) override {
    return {Step::SendOnError, "\x01"};
  }

 private:
  std::string message_;
};

class CramMd5Exchange final : public Exchange {
 public:
  explicit CramMd5Exchange(const Account& a) : user_(a.user), password_(a.password) {}
  std::string_view Name() const override { return "CRAM-MD5"; }
  bool HasInitialResponse() const override { return false; }
  std::string InitialResponse() override { return {}; }
  Step Answer(const std::optional<std::string>& challenge) override {
    // Refuses a second challenge, one that was not base64, or an empty one. answered_ is set only
    // on success, so exactly one response is ever sent.
    if (answered_ || !challenge || challenge->empty()) return {Step::Refuse, {}};
    answered_ = true;
    return {Step::Send, CramMd5Response(user_, password_, *challenge)};
  }

 private:
  std::string user_;
  std::string password_;
  bool answered_ = false;
};

// LOGIN asks for the user name, then the password; what the prompts say does not matter.
class LoginExchange final : public Exchange {
 public:
  explicit LoginExchange(const Account& a) : user_(a.user), password_(a.password) {}
  std::string_view Name() const override { return "LOGIN"; }
  bool HasInitialResponse() const override { return false; }
  std::string InitialResponse() override { return {}; }
  Step Answer(const std::optional<std::string>&) override {
    // step_ counts prompts whatever they say: the first gets the user, the second the password,
    // and a third or later one is refused.
    switch (step_++) {
      case 0:
        return {Step::Send, user_};
      case 1:
        return {Step::Send, password_};
      default:
        return {Step::Refuse, {}};
    }
  }

 private:
  std::string user_;
  std::string password_;
  int step_ = 0;
};

class ScramExchange final : public Exchange {
 public:
  ScramExchange(Mechanism m, const Account& a)
      : mechanism_(m),
        client_(m == Mechanism::ScramSha256 ? Hash::Sha256 : Hash::Sha1, a.user, a.password,
                nonceSource()) {}
  std::string_view Name() const override {
    return mechanism_ == Mechanism::ScramSha256 ? "SCRAM-SHA-256" : "SCRAM-SHA-1";
  }
  bool HasInitialResponse() const override { return true; }
  std::string InitialResponse() override { return client_.ClientFirst(); }
  Step Answer(const std::optional<std::string>& challenge) override {
    if (!challenge) return {Step::Refuse, {}};
    // Step 0 answers the server-first message and step 1 the server-final one. A challenge that
    // was not base64 returns before step_ advances.
    switch (step_++) {
      case 0:
        if (auto final = client_.ClientFinal(*challenge)) return {Step::Send, std::move(*final)};
        return {Step::Refuse, {}};
      case 1:
        // An "e=" message is the server's refusal, which its "-ERR" will say.
        if (challenge->starts_with("e=")) return {Step::SendOnError, ""};
        if (!client_.VerifyServerFinal(*challenge)) return {Step::Unproven, {}};
        proven_ = true;
        // The empty answer acknowledges the server-final message. proven_ is set only after the
        // signature checked out.
        return {Step::Send, ""};
      default:
        return {Step::Refuse, {}};
    }
  }
  // Stays false until step 1 verified the server's signature, so a "+OK" before that reports an
  // unproven server.
  bool ServerProven() const override { return proven_; }

 private:
  Mechanism mechanism_;
  ScramClient client_;
  int step_ = 0;
  bool proven_ = false;
};

}  // namespace

// Only the first word names the capability. USER sets user, UTF8 sets utf8 and also utf8User when
// a later word is USER, and SASL appends each later word uppercased, so repeated SASL lines
// accumulate. Other capabilities are ignored, and answered is not touched here.
void Capabilities::AddLine(std::string_view line) {
  const auto words = Words(line);
  if (words.empty()) return;
  const std::string name = Upper(words[0]);
  if (name == "USER") {
    user = true;
  } else if (name == "UTF8") {
    utf8 = true;
    for (std::size_t i = 1; i < words.size(); ++i)
      if (Upper(words[i]) == "USER") utf8User = true;
  } else if (name == "SASL") {
    for (std::size_t i = 1; i < words.size(); ++i) sasl.push_back(Upper(words[i]));
  }
}

bool Capabilities::Offers(std::string_view mechanism) const {
  // The comparison is exact, so callers pass the name in upper case, as AddLine stores it.
  return std::find(sasl.begin(), sasl.end(), mechanism) != sasl.end();
}

// Challenge mechanisms win regardless of TLS. For example, SASL PLAIN CRAM-MD5 without TLS gives
// CramMd5, while SASL PLAIN alone gives Automatic without TLS and Plain with it. A server that
// never answered CAPA gives UserPass over TLS. XOAuth2 and OAuthBearer are never chosen here.
Mechanism Choose(const Capabilities& caps, bool apopTimestamp, bool tls) {
  if (caps.Offers("SCRAM-SHA-256")) return Mechanism::ScramSha256;
  if (caps.Offers("SCRAM-SHA-1")) return Mechanism::ScramSha1;
  if (caps.Offers("CRAM-MD5")) return Mechanism::CramMd5;
  if (apopTimestamp) return Mechanism::Apop;
  if (!tls) return Mechanism::Automatic;
  if (caps.Offers("PLAIN")) return Mechanism::Plain;
  if (caps.Offers("LOGIN")) return Mechanism::Login;
  if (caps.user || !caps.answered) return Mechanism::UserPass;
  return Mechanism::Automatic;
}

// A null source restores the random one.
void SetNonceSource(NonceSource source) { nonceSource = source ? source : &RandomNonce; }

// UserPass, Apop and Automatic have no exchange and get null.
std::unique_ptr<Exchange> StartExchange(Mechanism mechanism, const Account& account) {
  switch (mechanism) {
    case Mechanism::Plain:
    case Mechanism::XOAuth2:
      return std::make_unique<PlainExchange>(mechanism, account);
    case Mechanism::CramMd5:
      return std::make_unique<CramMd5Exchange>(account);
    case Mechanism::ScramSha256:
    case Mechanism::ScramSha1:
      return std::make_unique<ScramExchange>(mechanism, account);
    case Mechanism::OAuthBearer:
      return std::make_unique<OAuthBearerExchange>(account);
    case Mechanism::Login:
      return std::make_unique<LoginExchange>(account);
    default:
      return nullptr;
  }
}

}  // namespace mirvo::sasl
