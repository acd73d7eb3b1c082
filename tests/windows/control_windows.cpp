// SPDX-License-Identifier: MIT
// What the control does differently in the Windows build: it has no decoder.
#include <gtest/gtest.h>

#include "platform/PropertyBag.h"
#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

using platform::InvokeKind;
using platform::Variant;

std::string Get(Pop3Mail* c, const char* name) {
  platform::DispId id = 0;
  EXPECT_EQ(c->GetIDsOfNames(name, id), platform::S_OK);
  Variant r;
  EXPECT_EQ(c->Invoke(id, InvokeKind::PropertyGet, {}, &r), platform::S_OK);
  return automate::FormatValue(r);
}

TEST_F(ControlTest, DecodeMessagesTrueIsRefusedAndChangesNothing) {
  struct Case {
    const char* name;
    Variant value;
  };
  const Case cases[] = {
      {"True", Variant::Boolean(true)},
      {"a text that converts to True", Variant::String("True")},
      {"a number that converts to True", Variant::Long(1)},
  };
  platform::DispId id = 0;
  ASSERT_EQ(control->GetIDsOfNames("DecodeMessages", id), platform::S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant args[] = {c.value};
    EXPECT_EQ(control->Invoke(id, InvokeKind::PropertyPut, args, nullptr), platform::S_OK);
    ExpectTranscript("Error(\"Decoding is not available in this build\")\n");
    EXPECT_EQ(Get(control, "DecodeMessages"), "False");
  }
  Variant off[] = {Variant::Boolean(false)};
  EXPECT_EQ(control->Invoke(id, InvokeKind::PropertyPut, off, nullptr), platform::S_OK);
  ExpectTranscript("changed DecodeMessages\n");
}

TEST_F(ControlTest, ASavedDecodeMessagesTrueLoadsAsFalse) {
  platform::MemoryPropertyBag saved;
  saved.Put("DecodeMessages", Variant::Boolean(true));
  control->Load(saved);
  EXPECT_EQ(Get(control, "DecodeMessages"), "False");
  platform::MemoryPropertyBag bag;
  control->Save(bag);
  EXPECT_EQ(bag.Values().count("decodemessages"), 0u) << "False is the default, left out";
}

}  // namespace
}  // namespace mirvo::testing
