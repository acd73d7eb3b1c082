// SPDX-License-Identifier: MIT
// A TLS session that fails every handshake, for building and testing the Winsock socket's
// plain paths before the Schannel session is there (MIRVO_TLS_STUB). Never shipped.
#include "platform/win32/TlsLayer.h"

namespace platform::win32 {
namespace {

class FailingLayer final : public TlsLayer {
 public:
  TlsStep Begin(std::string&) override { return TlsStep::Failed; }
  TlsStep Handshake(std::string&, std::string&) override { return TlsStep::Failed; }
  bool Decrypt(std::string&, std::string&) override { return false; }
  bool Encrypt(std::string_view, std::string&) override { return false; }
  TlsFailure Failure() const override { return TlsFailure::Handshake; }
  std::string Reason() const override { return "TLS is not in this build"; }
};

}  // namespace

std::unique_ptr<TlsLayer> MakeSchannelLayer(std::string_view, std::vector<std::string>) {
  return std::make_unique<FailingLayer>();
}

}  // namespace platform::win32
