// Loading component libraries through the registry.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/EntryPoints.h"
#include "platform/Loader.h"
#include "platform/Registry.h"
#include "tests/unit/fixture_lib/FixtureIds.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Points AUTOMATION_REGISTRY at a registry file in a fresh folder for the test's duration.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "loader-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    registry_ = (dir_ / "registry").string();
    if (const char* old = std::getenv("AUTOMATION_REGISTRY")) saved_ = old;
    ::setenv("AUTOMATION_REGISTRY", registry_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("AUTOMATION_REGISTRY", saved_->c_str(), 1);
    else
      ::unsetenv("AUTOMATION_REGISTRY");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Registers `clsid` under `progId` with its library at `path`.
  void Register(std::string_view progId, const std::string& clsid, const std::string& path) {
    ASSERT_EQ(EditRegistry(registry_,
                           [&](Registry& r) {
                             r.SetValue(std::string(progId) + "\\CLSID", "", clsid);
                             r.SetValue("CLSID\\" + clsid + "\\InprocServer32", "", path);
                           }),
              S_OK);
  }

  fs::path dir_;
  std::string registry_;
  std::optional<std::string> saved_;
};

const Guid kOther = *Guid::Parse("{0000ABCD-0000-0000-0000-000000000001}");

TEST_F(LoaderTest, UnregisteredOrUnloadableClasses) {
  const std::string notALibrary = (dir_ / "not-a-library.so").string();
  std::ofstream(notALibrary) << "plain text";
  Register("Missing.File", "{0000ABCD-0000-0000-0000-000000000002}",
           (dir_ / "absent.so").string());
  Register("Not.ALibrary", "{0000ABCD-0000-0000-0000-000000000003}", notALibrary);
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
    IControl* control = reinterpret_cast<IControl*>(0x1);
    Guid clsid;
    EXPECT_EQ(CreateObject(c.progId, control, clsid), c.hr) << DescribeResult(c.hr);
    EXPECT_EQ(control, nullptr);
  }

  IClassFactory* factory = nullptr;
  EXPECT_EQ(GetClassObject(kOther, factory), REGDB_E_CLASSNOTREG);
  TypeLibDesc lib;
  EXPECT_EQ(LoadTypeLibOfClass(kOther, lib), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(LoadTypeLibOfClass(*Guid::Parse("{0000ABCD-0000-0000-0000-000000000004}"), lib),
            CO_E_ERRORINDLL);
}

TEST_F(LoaderTest, ProgIdLookupAndCorruptRegistry) {
  Register("Some.Class", "{0000abcd-0000-0000-0000-0000000000FF}", "/x.so");
  Guid clsid;
  ASSERT_EQ(CLSIDFromProgID("SOME.CLASS", clsid), S_OK);
  EXPECT_EQ(clsid.ToString(), "{0000ABCD-0000-0000-0000-0000000000FF}");

  std::ofstream(registry_, std::ios::trunc) << "no key line\n";
  EXPECT_TRUE(Failed(CLSIDFromProgID("Some.Class", clsid)));
}

TEST_F(LoaderTest, LibrariesLoadOnceAndMissingOnesFail) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(LoadLibrary("libm.so.6", a), S_OK);
  ASSERT_EQ(LoadLibrary("libm.so.6", b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_NE(LibrarySymbol(a, "cos"), nullptr);
  EXPECT_EQ(LibrarySymbol(a, "NoSuchSymbolHere"), nullptr);
  std::string bytes;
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
  Ref<IControl> control = Ref<IControl>::Adopt(raw);

  void* handle = nullptr;
  ASSERT_EQ(LoadLibrary(PLATFORM_FIXTURE_LIB, handle), S_OK);
  const auto canUnload =
      reinterpret_cast<DllCanUnloadNowFn>(LibrarySymbol(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE) << "a live object keeps the library busy";

  DispId add = 0, total = 0;
  ASSERT_EQ(control->GetIDsOfNames("ADD", add), S_OK);
  ASSERT_EQ(control->GetIDsOfNames("total", total), S_OK);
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

TEST_F(LoaderTest, ReadsTheTypeLibraryOfAClass) {
  Register(fixture::kProgId, fixture::kClsid, PLATFORM_FIXTURE_LIB);
  TypeLibDesc lib;
  ASSERT_EQ(LoadTypeLibOfClass(*Guid::Parse(fixture::kClsid), lib), S_OK);
  EXPECT_EQ(lib.name, "FixtureLib");
  EXPECT_EQ(lib.guid, *Guid::Parse(fixture::kLibId));
  const TypeDesc* coclass = lib.FindType(*Guid::Parse(fixture::kClsid));
  ASSERT_NE(coclass, nullptr);
  const TypeDesc* iface = lib.FindType(coclass->defaultInterface);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->FindId("Add"), fixture::kAddId);

  void* handle = nullptr;
  ASSERT_EQ(LoadLibrary(PLATFORM_FIXTURE_LIB, handle), S_OK);
  std::string bytes;
  EXPECT_EQ(LibraryResource(handle, "TYPELIB", 2, bytes), E_INVALIDARG)
      << "the library's own answer comes back";
}

TEST_F(LoaderTest, ClassTheLibraryDoesNotServe) {
  Register("Fixture.Other", kOther.ToString(), PLATFORM_FIXTURE_LIB);
  IClassFactory* factory = reinterpret_cast<IClassFactory*>(0x1);
  EXPECT_EQ(GetClassObject(kOther, factory), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
}

TEST_F(LoaderTest, ServerPathAsValueOfTheClassKey) {
  ASSERT_EQ(EditRegistry(registry_,
                         [](Registry& r) {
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
  control->Release();
}

#else

TEST(Loader, FixtureLibrary) {
  GTEST_SKIP() << "built without PLATFORM_FIXTURE_LIB (tests/unit/fixture_lib not added)";
}

#endif

}  // namespace
}  // namespace platform
