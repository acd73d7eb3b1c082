// SPDX-License-Identifier: MIT
// The IDL written from a type library description: what late-bound Windows hosts read of the
// control must say what the control's own description says, and widl must accept it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "control/TypeLibrary.h"
#include "tests/windows/com_fixture_control.h"
#include "tools/typelib-idl/IdlWriter.h"

namespace {

using typelib_idl::WriteIdl;

// Writes the IDL for the control's type library and looks for fragments that late-bound hosts
// depend on. Each fragment is searched as a substring; a trailing newline pins the end of a line.
TEST(TypelibIdl, MirvoMembersAsHostsSeeThem) {
  const std::string idl = WriteIdl(mirvo::MirvoTypeLib());
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"library", "library Mirvo\n"},
      {"library identity", "uuid(C1EED84C-0DB5-4D60-9AF3-E549E4E4896E),\n  version(11.0)"},
      {"about box", "[id(0xfffffdd8)] void ShowAbout();"},
      {"method with result", "[id(0x60030005)] VARIANT_BOOL PopConnect();"},
      {"by-reference and optional parameters",
       "[id(0x60030006)] short Command([in, out] short* TypeCommand, [in, optional] VARIANT "
       "Param);"},
      {"property get", "[id(0x68030013), propget] long PopPort();"},
      {"property put", "[id(0x68030013), propput] void PopPort([in] long New_PopPort);"},
      {"read-only property", "[id(0x68030020), propget] BSTR ResponseCode();"},
      {"event with by-reference text", "[id(0x00000001)] void Error([in, out] BSTR* ErrorStr);"},
      {"event with mixed types",
       "void PopMessage([in, out] BSTR* Msg, [in, out] short* Number, [in, out] long* Size);"},
      {"dispatch interface", "dispinterface _Pop3Mail {"},
      {"event interface", "dispinterface __Pop3Mail {"},
      {"default interface", "[default] dispinterface _Pop3Mail;"},
      {"event source", "[default, source] dispinterface __Pop3Mail;"},
      {"enumeration value", "CAPA = 9\n"},
      {"automation library", "importlib(\"stdole2.tlb\");"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(idl.find(c.line), std::string::npos) << c.line;
  }
  // Every member the control dispatches on is declared, with its own identifier, once per kind.
  for (const auto& f : mirvo::Pop3MailInterface().funcs) {
    SCOPED_TRACE(f.name);
    // Chooses how the attribute list closes: properties add propget or propput, and methods close
    // right after the id.
    const std::string kind = f.kind == platform::InvokeKind::PropertyGet   ? ", propget] "
                             : f.kind == platform::InvokeKind::PropertyPut ? ", propput] "
                                                                           : "] ";
    char id[16];
    // Formats the id as 0x and eight lowercase hex digits, as in the fragments above. The unsigned
    // cast makes a negative id print as its 32-bit two's complement, such as 0xfffffdd8.
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(f.id));
    const std::string head = "[id(" + std::string(id) + ")" + kind;
    const std::size_t at = idl.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    // Searching again from one past the first match catches a second declaration with the same id
    // and kind. A property's get and put share an id but differ in kind, so they are not counted
    // twice.
    EXPECT_EQ(idl.find(head, at + 1), std::string::npos) << "declared twice: " << head;
    // The member's name, followed by an opening parenthesis, must occur at or after its head.
    EXPECT_NE(idl.find(" " + f.name + "(", at), std::string::npos);
  }
}

TEST(TypelibIdl, TypesAreDeclaredBeforeTheClassNamingThem) {
  const std::string idl = WriteIdl(mirvo::MirvoTypeLib());
  const std::size_t coclass = idl.find("coclass Pop3Mail");
  ASSERT_NE(coclass, std::string::npos);
  // A missing interface makes find return npos, which is never less than `coclass`, so absence
  // fails as well.
  EXPECT_LT(idl.find("dispinterface _Pop3Mail {"), coclass);
  EXPECT_LT(idl.find("dispinterface __Pop3Mail {"), coclass);
}

// Each case breaks one rule in a copy of the description, and WriteIdl must throw invalid_argument
// instead of writing IDL.
TEST(TypelibIdl, RefusesWhatNoTypeLibraryCanSay) {
  struct Case {
    const char* name;
    void (*spoil)(platform::TypeLibDesc&);
  };
  const Case cases[] = {
      {"class naming an unknown interface",
       [](platform::TypeLibDesc& l) {
         // Points every coclass's default source at an interface the library does not contain.
         for (auto& t : l.types)
           if (t.kind == platform::TypeKind::CoClass) t.defaultSource = "__Nowhere";
       }},
      {"parameter without an automation type",
       [](platform::TypeLibDesc& l) {
         // Appends a method whose only parameter has type Missing.
         l.types[0].funcs.push_back(platform::FuncDesc{
             "Odd", 0x60039999, platform::InvokeKind::Method,
             {platform::ParamDesc{"x", platform::VarType::Missing}}, platform::VarType::Empty});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the changes from one case never carry into the next.
    platform::TypeLibDesc lib = mirvo::MirvoTypeLib();
    c.spoil(lib);
    EXPECT_THROW((void)WriteIdl(lib), std::invalid_argument);
  }
}

#if defined(WIDL_COMMAND)
// widl is stricter than the IDL grammar (attributes it refuses on members and interfaces): the
// IDL of every description the build uses must compile.
TEST(TypelibIdl, WidlCompilesTheGeneratedIdl) {
  struct Case {
    const char* name;
    const platform::TypeLibDesc& lib;
  };
  const Case cases[] = {{"mirvo", mirvo::MirvoTypeLib()},
                        {"comfixture", com_fixture::TypeLib()}};
  std::filesystem::create_directories(WIDL_OUTPUT_DIR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = std::string(WIDL_OUTPUT_DIR) + "/" + c.name;
    std::ofstream(base + ".idl") << WriteIdl(c.lib);
    // The old type library is removed first, so the existence check below proves that this run
    // wrote it.
    std::filesystem::remove(base + ".tlb");
    const std::string command =
        std::string(WIDL_COMMAND) + " -t -o " + base + ".tlb " + base + ".idl";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(std::filesystem::exists(base + ".tlb"));
    // A type library file starts with "MSFT".
    std::ifstream tlb(base + ".tlb", std::ios::binary);
    // Zeroed, so a file shorter than four bytes compares unequal.
    char magic[4] = {};
    tlb.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "MSFT");
  }
}
#endif

}  // namespace
