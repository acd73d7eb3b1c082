// SPDX-License-Identifier: MIT
// Loading component libraries through the registry.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "platform/EntryPoints.h"
#include "platform/Loader.h"
#include "platform/Registry.h"
#include "tests/unit/fixture_lib/FixtureIds.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Points AUTOMATION_REGISTRY and AUTOMATION_SYSTEM_REGISTRY at registry files in a fresh
// folder for the test's duration.
class LoaderTest : public ::testing::Test {
 protected:
  // Sets up a fresh temporary folder and points both registry variables into it, so each test
  // starts with empty registries that it fills through Register.
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call `pattern` holds the created
    // folder's name. data() gives a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "loader-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    registry_ = (dir_ / "registry").string();
    system_ = (dir_ / "system" / "registry").string();
    for (const auto& [name, value] :
         {std::pair{"AUTOMATION_REGISTRY", &registry_}, {"AUTOMATION_SYSTEM_REGISTRY", &system_}}) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::setenv(name, value->c_str(), 1);
    }
  }
  // Restores each variable to what it was before SetUp, or removes it if it had none.
  void TearDown() override {
    for (const char* name : {"AUTOMATION_REGISTRY", "AUTOMATION_SYSTEM_REGISTRY"}) {
      if (const auto it = saved_.find(name); it != saved_.end())
        ::setenv(name, it->second.c_str(), 1);
      else
        ::unsetenv(name);
    }
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Registers `clsid` under `progId` with its library at `path`, in the user's registry or
  // in the file `registry`.
  void Register(std::string_view progId, const std::string& clsid, const std::string& path,
                const std::string* registry = nullptr) {
    // Writes two default values: the program id's CLSID key holds the class id, and the class's
    // InprocServer32 key holds the library path. An ASSERT inside this helper returns from the
    // helper only, not from the calling test.
    ASSERT_EQ(EditRegistry(registry ? *registry : registry_,
                           [&](Registry& r) {
                             r.SetValue(std::string(progId) + "\\CLSID", "", clsid);
                             r.SetValue("CLSID\\" + clsid + "\\InprocServer32", "", path);
                           }),
              S_OK);
  }

  fs::path dir_;
  std::string registry_;
  std::string system_;
  std::map<std::string, std::string> saved_;
};

// Registered in no test except ClassTheLibraryDoesNotServe, so lookups of it report the class as
// not registered.
const Guid kOther = *Guid::Parse("{0000ABCD-0000-0000-0000-000000000001}");

TEST_F(LoaderTest, UnregisteredOrUnloadableClasses) {
  const std::string notALibrary = (dir_ / "not-a-library.so").string();
  // A file that exists but holds plain text, so it can be found yet not loaded.
  std::ofstream(notALibrary) << "plain text";
  Register("Missing.File", "{0000ABCD-0000-0000-0000-000000000002}",
           (dir_ / "absent.so").string());
  Register("Not.ALibrary", "{0000ABCD-0000-0000-0000-000000000003}", notALibrary);
  // libm is a real shared library that lacks the component entry points, so it loads but is still
  // refused.
  Register("No.EntryPoints", "{0000ABCD-0000-0000-0000-000000000004}", "libm.so.6");
  Register("Bad.Clsid", "{not-a-guid}", "/nowhere.so");

  struct Case {
    const char* name;
    const char* progId;
    HResult hr;
  };
  const Case cases[] = {
      {"unknown program id", "No.Such.Class", REGDB_E_CLASSNOTREG},
      {"malformed class id", "Bad.Clsid", REGDB_E_CLASSNOTREG},
      {"library file missing", "Missing.File", CO_E_DLLNOTFOUND},
      {"file is not a library", "Not.ALibrary", CO_E_ERRORINDLL},
      {"library without entry points", "No.EntryPoints", CO_E_ERRORINDLL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The out pointer starts non-null so the later check proves that CreateObject clears it on
    // failure.
    IControl* control = reinterpret_cast<IControl*>(0x1);
    Guid clsid;
    // DescribeResult adds the result's text to the failure message.
    EXPECT_EQ(CreateObject(c.progId, control, clsid), c.hr) << DescribeResult(c.hr);
    EXPECT_EQ(control, nullptr);
  }

  IClassFactory* factory = nullptr;
  EXPECT_EQ(GetClassObject(kOther, factory), REGDB_E_CLASSNOTREG);
  TypeLibDesc lib;
  EXPECT_EQ(LoadTypeLibOfClass(kOther, lib), REGDB_E_CLASSNOTREG);
  // Reading the type library of class 0004 reaches libm and fails the same way as creating the
  // class did.
  EXPECT_EQ(LoadTypeLibOfClass(*Guid::Parse("{0000ABCD-0000-0000-0000-000000000004}"), lib),
            CO_E_ERRORINDLL);
}

TEST_F(LoaderTest, ProgIdLookupAndCorruptRegistry) {
  Register("Some.Class", "{0000abcd-0000-0000-0000-0000000000FF}", "/x.so");
  Guid clsid;
  // The program id is found despite the different letter case, and the class id is printed in
  // upper case although it was registered with lower-case hex.
  ASSERT_EQ(CLSIDFromProgID("SOME.CLASS", clsid), S_OK);
  EXPECT_EQ(clsid.ToString(), "{0000ABCD-0000-0000-0000-0000000000FF}");

  // Truncating the file and writing a line without a key leaves the user registry unreadable. The
  // lookup must then fail rather than silently report no match.
  std::ofstream(registry_, std::ios::trunc) << "no key line\n";
  EXPECT_TRUE(Failed(CLSIDFromProgID("Some.Class", clsid)));
}

// The user's registry is read first; the system registry serves what it does not have.
TEST_F(LoaderTest, UserRegistryFirstThenSystemRegistry) {
  const std::string notALibrary = (dir_ / "not-a-library.so").string();
  std::ofstream(notALibrary) << "plain text";
  const std::string absent = (dir_ / "absent.so").string();
  // Which library was chosen shows in the failure: a missing file or one that is no library.
  Register("Both.Registries", "{0000ABCD-0000-0000-0000-000000000010}", notALibrary);
  // The same class in both registries but with different files: CO_E_ERRORINDLL shows that the
  // user's plain-text file was picked, while CO_E_DLLNOTFOUND would show the system's absent one.
  Register("Both.Registries", "{0000ABCD-0000-0000-0000-000000000010}", absent, &system_);
  Register("System.Only", "{0000ABCD-0000-0000-0000-000000000011}", notALibrary, &system_);
  // A program id of the user's whose class only the system registry knows.
  ASSERT_EQ(EditRegistry(registry_,
                         [](Registry& r) {
                           // The user's program id points at a class that only the system registry
                           // lists, so the two registries are combined key by key.
                           r.SetValue("Split.Class\\CLSID", "",
                                      "{0000ABCD-0000-0000-0000-000000000011}");
                         }),
            S_OK);

  struct Case {
    const char* name;
    const char* progId;
    HResult hr;
  };
  const Case cases[] = {
      {"registered in both: the user's library", "Both.Registries", CO_E_ERRORINDLL},
      {"registered only for the system", "System.Only", CO_E_ERRORINDLL},
      {"user's program id, system's class", "Split.Class", CO_E_ERRORINDLL},
      {"in neither", "No.Such.Class", REGDB_E_CLASSNOTREG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IControl* control = nullptr;
    Guid clsid;
    EXPECT_EQ(CreateObject(c.progId, control, clsid), c.hr) << DescribeResult(c.hr);
  }

  // A damaged system registry is reported once the lookup reaches it, not passed over.
  std::ofstream(system_, std::ios::trunc) << "no key line\n";
  Guid clsid;
  // Still found, because the user registry answers and the damaged system file is never read.
  EXPECT_EQ(CLSIDFromProgID("Both.Registries", clsid), S_OK);
  // The miss falls through to the damaged system registry, which yields E_FAIL instead of
  // REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CLSIDFromProgID("No.Such.Class", clsid), E_FAIL);
}

TEST_F(LoaderTest, LibrariesLoadOnceAndMissingOnesFail) {
  void* a = nullptr;
  void* b = nullptr;
  // Loading the same path twice returns the same handle.
  ASSERT_EQ(LoadLibrary("libm.so.6", a), S_OK);
  ASSERT_EQ(LoadLibrary("libm.so.6", b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_NE(LibrarySymbol(a, "cos"), nullptr);
  EXPECT_EQ(LibrarySymbol(a, "NoSuchSymbolHere"), nullptr);
  std::string bytes;
  // libm carries no TYPELIB resource, which is reported as CO_E_ERRORINDLL.
  EXPECT_EQ(LibraryResource(a, "TYPELIB", 1, bytes), CO_E_ERRORINDLL);
  EXPECT_EQ(LoadLibrary((dir_ / "absent.so").string(), a), CO_E_DLLNOTFOUND);
}

#ifdef PLATFORM_FIXTURE_LIB

TEST_F(LoaderTest, CreatesAndCallsARegisteredControl) {
  Register(fixture::kProgId, fixture::kClsid, PLATFORM_FIXTURE_LIB);
  IControl* raw = nullptr;
  Guid clsid;
  ASSERT_EQ(CreateObject("fixture.counter", raw, clsid), S_OK);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(clsid, *Guid::Parse(fixture::kClsid));
  // Adopt takes over the reference CreateObject handed out without adding another, so the reset
  // below drops the last one.
  Ref<IControl> control = Ref<IControl>::Adopt(raw);

  void* handle = nullptr;
  ASSERT_EQ(LoadLibrary(PLATFORM_FIXTURE_LIB, handle), S_OK);
  const auto canUnload =
      reinterpret_cast<DllCanUnloadNowFn>(LibrarySymbol(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  // DllCanUnloadNow answers S_FALSE while any object of the library is alive, and S_OK once the
  // last is released.
  EXPECT_EQ(canUnload(), S_FALSE) << "a live object keeps the library busy";

  DispId add = 0, total = 0;
  // Name lookup ignores letter case: "ADD" and "total" both resolve.
  ASSERT_EQ(control->GetIDsOfNames("ADD", add), S_OK);
  ASSERT_EQ(control->GetIDsOfNames("total", total), S_OK);
  // Add accepts a string with spaces around a number: 7 from " 7 " plus 5 gives the total of 12,
  // read back as a Long.
  std::vector<Variant> args = {Variant::String(" 7 ")};
  Variant result;
  ASSERT_EQ(control->Invoke(add, InvokeKind::Method, args, &result), S_OK);
  args = {Variant::Integer(5)};
  ASSERT_EQ(control->Invoke(add, InvokeKind::Method, args, &result), S_OK);
  ASSERT_EQ(control->Invoke(total, InvokeKind::PropertyGet, {}, &result), S_OK);
  EXPECT_TRUE(result == Variant::Long(12));

  control.reset();
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(LoaderTest, CreatesAControlRegisteredOnlyForTheSystem) {
  Register(fixture::kProgId, fixture::kClsid, PLATFORM_FIXTURE_LIB, &system_);
  IControl* raw = nullptr;
  Guid clsid;
  ASSERT_EQ(CreateObject(fixture::kProgId, raw, clsid), S_OK);
  Ref<IControl> control = Ref<IControl>::Adopt(raw);
  TypeLibDesc lib;
  ASSERT_EQ(LoadTypeLibOfClass(clsid, lib), S_OK);
  EXPECT_EQ(lib.name, "FixtureLib");
}

// A user registration whose library file is gone (its build folder removed, say) gives way to
// the system's, and the host is told which entry names which file.
TEST_F(LoaderTest, UserEntryWhoseLibraryIsGoneFallsBackToTheSystem) {
  const std::string gone = (dir_ / "removed-build" / "libfixture.so").string();
  Register(fixture::kProgId, fixture::kClsid, gone);
  Register(fixture::kProgId, fixture::kClsid, PLATFORM_FIXTURE_LIB, &system_);
  // Capturing starts before both calls, so the single expected line shows that the fallback is
  // reported once, not once per lookup.
  testing::internal::CaptureStderr();
  IControl* raw = nullptr;
  Guid clsid;
  const HResult created = CreateObject(fixture::kProgId, raw, clsid);
  TypeLibDesc lib;
  const HResult typeLib = LoadTypeLibOfClass(clsid, lib);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(created, S_OK) << DescribeResult(created);
  Ref<IControl> control = Ref<IControl>::Adopt(raw);
  EXPECT_EQ(typeLib, S_OK);
  // program_invocation_short_name is glibc's short program name, which the message uses as its
  // prefix.
  EXPECT_EQ(said, std::string(program_invocation_short_name) + ": the registry " + registry_ +
                      " names " + gone + " for CLSID\\" + fixture::kClsid +
                      ", which does not exist (regctl register PATH registers the library "
                      "where it now lies); using the entry of " + system_ + " instead\n")
      << "said once, naming the entry, the file and the registry used instead";

  // Without a system entry the class cannot be created, and the missing file is named.
  ASSERT_EQ(EditRegistry(system_, [](Registry& r) { r.DeleteKey("CLSID"); }), S_OK);
  const Guid other = *Guid::Parse("{0000ABCD-0000-0000-0000-000000000020}");
  Register("Gone.Only", other.ToString(), gone);
  testing::internal::CaptureStderr();
  IClassFactory* factory = nullptr;
  EXPECT_EQ(GetClassObject(other, factory), CO_E_DLLNOTFOUND);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(gone + " for CLSID\\" +
                                                         other.ToString() +
                                                         ", which does not exist"),
            std::string::npos);
}

TEST_F(LoaderTest, ReadsTheTypeLibraryOfAClass) {
  Register(fixture::kProgId, fixture::kClsid, PLATFORM_FIXTURE_LIB);
  TypeLibDesc lib;
  ASSERT_EQ(LoadTypeLibOfClass(*Guid::Parse(fixture::kClsid), lib), S_OK);
  EXPECT_EQ(lib.name, "FixtureLib");
  EXPECT_EQ(lib.guid, *Guid::Parse(fixture::kLibId));
  // The class's entry in the type library leads through its defaultInterface to the interface that
  // maps "Add" to its dispatch id.
  const TypeDesc* coclass = lib.FindType(*Guid::Parse(fixture::kClsid));
  ASSERT_NE(coclass, nullptr);
  const TypeDesc* iface = lib.FindType(coclass->defaultInterface);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->FindId("Add"), fixture::kAddId);

  void* handle = nullptr;
  ASSERT_EQ(LoadLibrary(PLATFORM_FIXTURE_LIB, handle), S_OK);
  std::string bytes;
  // Asking for resource 2 passes on the library's own E_INVALIDARG, unlike libm above, which has
  // no resource function and gives CO_E_ERRORINDLL.
  EXPECT_EQ(LibraryResource(handle, "TYPELIB", 2, bytes), E_INVALIDARG)
      << "the library's own answer comes back";
}

TEST_F(LoaderTest, ClassTheLibraryDoesNotServe) {
  Register("Fixture.Other", kOther.ToString(), PLATFORM_FIXTURE_LIB);
  IClassFactory* factory = reinterpret_cast<IClassFactory*>(0x1);
  // The library loads but refuses this class. The out pointer is cleared as well as the error
  // returned.
  EXPECT_EQ(GetClassObject(kOther, factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
}

TEST_F(LoaderTest, ServerPathAsValueOfTheClassKey) {
  ASSERT_EQ(EditRegistry(registry_,
                         [](Registry& r) {
                           // Here the path is a named value InprocServer32 on the class key itself
                           // rather than the default value of a subkey, and the loader accepts
                           // this layout too.
                           r.SetValue(std::string("CLSID\\") + fixture::kClsid,
                                      "InprocServer32", PLATFORM_FIXTURE_LIB);
                         }),
            S_OK);
  IClassFactory* raw = nullptr;
  ASSERT_EQ(GetClassObject(*Guid::Parse(fixture::kClsid), raw), S_OK);
  Ref<IClassFactory> factory = Ref<IClassFactory>::Adopt(raw);
  IControl* control = nullptr;
  ASSERT_EQ(factory->CreateInstance(control), S_OK);
  ASSERT_NE(control, nullptr);
  // The control is a raw pointer, so it is released by hand.
  control->Release();
}

#else

TEST(Loader, FixtureLibrary) {
  // A skipped test makes the missing fixture library visible in the test output.
  GTEST_SKIP() << "built without PLATFORM_FIXTURE_LIB (tests/unit/fixture_lib not added)";
}

#endif

}  // namespace
}  // namespace platform
