// SPDX-License-Identifier: MIT
// Saved properties as a host reads them back ("Name=literal" lines, as automate's load takes
// them) loaded into the control; what it saves then loads into a second control that saves
// the same, and the first control connects with what it loaded.
#include <cstdint>
#include <cstdlib>

#include "fuzz/Session.h"
#include "platform/PropertyBag.h"
#include "tools/automate/Literal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::MemoryPropertyBag bag;
  while (!text.empty()) {
    const std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    automate::LiteralResult lit = automate::ParseLiteral(line.substr(eq + 1));
    if (lit.ok) bag.Put(std::string(line.substr(0, eq)), std::move(lit.value));
  }
  platform::MemoryPropertyBag saved, savedAgain;
  {
    mirvo::fuzz::Session s;
    s.control->Load(bag);
    s.control->Save(saved);
    s.control->PopConnect();
    if (mirvo::PopState.ConnState == mirvo::Authorizing) mirvo::testing::ServerLogin(s.socket());
  }
  mirvo::fuzz::Session again;
  again.control->Load(saved);
  again.control->Save(savedAgain);
  if (!(saved.Values() == savedAgain.Values())) std::abort();
  return 0;
}
