// SPDX-License-Identifier: MIT
// The library's exported entry points and resources, called the way the loader and the
// registration tool call them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>

#include "platform/EntryPoints.h"
#include "platform/Loader.h"
#include "tests/integration/LiveHost.h"
#include "platform/Registry.h"
#include "platform/TypeLib.h"

namespace live {
namespace {

using platform::HResult;

// Fixture loading the library fresh for each test, resolving its four exported entry points and
// parsing its own type library, so tests can look up class and interface ids by type name.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so every test can rely on all
    // members below being filled.
    ASSERT_EQ(platform::LoadLibrary(MIRVO_TEST_LIBRARY, lib), platform::S_OK);
    registerServer = reinterpret_cast<DllRegisterServerFn>(
        platform::LibrarySymbol(lib, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<DllUnregisterServerFn>(
        platform::LibrarySymbol(lib, "DllUnregisterServer"));
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(
        platform::LibrarySymbol(lib, "DllGetClassObject"));
    canUnloadNow =
        reinterpret_cast<DllCanUnloadNowFn>(platform::LibrarySymbol(lib, "DllCanUnloadNow"));
    // A single missing export fails the setup here instead of crashing on a null call later.
    ASSERT_TRUE(registerServer && unregisterServer && getClassObject && canUnloadNow);
    ASSERT_EQ(platform::LibraryResource(lib, "TYPELIB", 1, typelibBytes), platform::S_OK);
    const auto parsed = platform::ParseTypeLib(typelibBytes);
    ASSERT_TRUE(parsed);
    typelib = *parsed;
  }

  // Looks up the id of the named type in the library's own type library, so expectations follow
  // whatever ids the library ships rather than copies of them.
  platform::Guid Id(const char* type) { return typelib.FindType(type)->guid; }

  void* lib = nullptr;
  DllRegisterServerFn registerServer = nullptr;
  DllUnregisterServerFn unregisterServer = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
  std::string typelibBytes;
  platform::TypeLibDesc typelib;
};

TEST_F(LibraryTest, RegistersAndUnregistersExactlyItsOwnKeys) {
  // mkstemp only reserves a unique name; the file is closed and removed again so the registry
  // starts from nothing at that path.
  char path[] = "/tmp/mirvo-registry-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::remove(path);
  // Overwrites the registry location set in main, so registration writes into this scratch file
  // and not the build tree's registry.
  setenv("AUTOMATION_REGISTRY", path, 1);
  // A key that belongs to no part of the library; after unregistration it must be the only key
  // left.
  ASSERT_EQ(platform::EditRegistry(path, [](platform::Registry& r) {
              r.SetValue("Other.Thing\\CLSID", "", "{00000000-0000-0000-0000-000000000001}");
            }),
            platform::S_OK);

  ASSERT_EQ(registerServer(), platform::S_OK);
  platform::Registry reg;
  ASSERT_EQ(platform::ReadRegistry(path, reg), platform::S_OK);
  const std::string cls = "CLSID\\" + Id("Pop3Mail").ToString();
  char resolved[4096];
  // Registration records the absolute, resolved path of the library, so the expectation resolves
  // the path the same way.
  ASSERT_NE(realpath(MIRVO_TEST_LIBRARY, resolved), nullptr);
  EXPECT_EQ(reg.GetValue(cls + "\\InprocServer32"), std::string(resolved));
  EXPECT_EQ(reg.GetValue(cls + "\\ProgID"), "Mirvo.Pop3Mail");
  EXPECT_TRUE(reg.HasKey(cls + "\\Control"));
  // The value pairs the library path with the id 30000 of the BITMAP resource checked in the
  // Resources test.
  EXPECT_EQ(reg.GetValue(cls + "\\ToolboxBitmap32"), std::string(resolved) + ",30000");
  EXPECT_EQ(reg.GetValue(cls + "\\TypeLib"), typelib.guid.ToString());
  EXPECT_EQ(reg.GetValue("Mirvo.Pop3Mail\\CLSID"), Id("Pop3Mail").ToString());
  EXPECT_TRUE(reg.HasKey("Interface\\" + Id("_Pop3Mail").ToString()));
  EXPECT_TRUE(reg.HasKey("Interface\\" + Id("__Pop3Mail").ToString()));
  EXPECT_TRUE(reg.HasKey("TypeLib\\" + typelib.guid.ToString() + "\\11.0"));

  // A host now finds the class and its type library by programmatic identifier.
  platform::Guid clsid;
  // Goes through the registry just written: ProgID to class id, then class id to type library,
  // which must equal the one embedded in the library.
  EXPECT_EQ(platform::CLSIDFromProgID("Mirvo.Pop3Mail", clsid), platform::S_OK);
  EXPECT_EQ(clsid, Id("Pop3Mail"));
  platform::TypeLibDesc viaRegistry;
  EXPECT_EQ(platform::LoadTypeLibOfClass(clsid, viaRegistry), platform::S_OK);
  EXPECT_EQ(viaRegistry, typelib);

  ASSERT_EQ(unregisterServer(), platform::S_OK);
  ASSERT_EQ(platform::ReadRegistry(path, reg), platform::S_OK);
  EXPECT_EQ(reg.Keys(), std::vector<std::string>{"Other.Thing\\CLSID"})
      << "only what registration wrote is gone";
  unsetenv("AUTOMATION_REGISTRY");
  std::remove(path);
  // The lock file kept beside the registry is removed too.
  std::remove((std::string(path) + ".lock").c_str());
}

// canUnloadNow reports S_FALSE while a class object, a control or a server lock is outstanding,
// and S_OK once none is.
TEST_F(LibraryTest, ClassObjectAndUnloading) {
  platform::IClassFactory* factory = nullptr;
  const platform::Guid other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // An id the library does not serve is refused and the out pointer stays null.
  EXPECT_EQ(getClassObject(&other, &factory), platform::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(canUnloadNow(), platform::S_OK);

  const platform::Guid clsid = Id("Pop3Mail");
  ASSERT_EQ(getClassObject(&clsid, &factory), platform::S_OK);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(canUnloadNow(), platform::S_FALSE) << "a reference to the class object";
  platform::IControl* control = nullptr;
  ASSERT_EQ(factory->CreateInstance(control), platform::S_OK);
  factory->Release();
  // The control outlives the factory that made it and keeps the library busy by itself.
  EXPECT_EQ(canUnloadNow(), platform::S_FALSE) << "a live control";
  control->Release();
  EXPECT_EQ(canUnloadNow(), platform::S_OK);
  ASSERT_EQ(getClassObject(&clsid, &factory), platform::S_OK);
  // The lock stays after the factory that took it is released; a later factory removes it.
  EXPECT_EQ(factory->LockServer(true), platform::S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), platform::S_FALSE) << "a lock on the server";
  ASSERT_EQ(getClassObject(&clsid, &factory), platform::S_OK);
  EXPECT_EQ(factory->LockServer(false), platform::S_OK);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), platform::S_OK);
}

// Reads four bytes at `at` in host byte order; the caller makes sure that at + 4 is within the
// buffer.
std::uint32_t U32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST_F(LibraryTest, Resources) {
  for (const auto& [type, iface] :
       {std::pair{"_IID_POP3MAIL", "_Pop3Mail"}, std::pair{"_SRCIID_POP3MAIL", "__Pop3Mail"}}) {
    SCOPED_TRACE(type);
    std::string bytes;
    ASSERT_EQ(platform::LibraryResource(lib, type, 1, bytes), platform::S_OK);
    // Each interface resource is a 4-byte length, 16, followed by the 16 bytes of the interface
    // id: 4 + 16 = 20.
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(U32(bytes, 0), 16u);
    const auto id = Id(iface).Bytes();
    EXPECT_EQ(bytes.substr(4), std::string(id.begin(), id.end()));
  }
  std::string bitmap;
  ASSERT_EQ(platform::LibraryResource(lib, "BITMAP", 30000, bitmap), platform::S_OK);
  ASSERT_GE(bitmap.size(), 40u);
  EXPECT_EQ(U32(bitmap, 4), 16u);   // width
  EXPECT_EQ(U32(bitmap, 8), 15u);   // height
  EXPECT_EQ(bitmap[14], 24);        // bits per pixel
  // Header plus pixel data: 16 x 15 pixels at 3 bytes each is 720 bytes, so 760 bytes in all.
  EXPECT_EQ(bitmap.size(), 40u + 16 * 15 * 3);
  std::string version;
  ASSERT_EQ(platform::LibraryResource(lib, "VERSION", 1, version), platform::S_OK);
  EXPECT_NE(version.find("OLESelfRegister"), std::string::npos);
  std::string none;
  // Only TYPELIB resource 1 exists; asking for id 2 must fail.
  EXPECT_TRUE(platform::Failed(platform::LibraryResource(lib, "TYPELIB", 2, none)));

  // The picture the control shows on its host's window: 30 x 30 at 4 bits per pixel.
  std::string picture;
  ASSERT_EQ(platform::LibraryResource(lib, "PICTURE", 1, picture), platform::S_OK);
  ASSERT_GE(picture.size(), 40u);
  EXPECT_EQ(U32(picture, 4), 30u);
  EXPECT_EQ(U32(picture, 8), 30u);
  EXPECT_EQ(picture[14], 4);
  platform::Picture decoded;
  // The picture is found through the class id, and its decoded size must match the resource
  // header.
  ASSERT_EQ(platform::LoadControlPicture(Id("Pop3Mail"), decoded), platform::S_OK);
  EXPECT_EQ(decoded.width, 30);
  EXPECT_EQ(decoded.height, 30);
}

// This test program has a console application object only: no window system.
TEST(LibraryWithoutWindows, ShowAboutReturnsAtOnce) {
  Host host;
  // Without a window system the call returns Empty at once; the Set afterwards shows that the
  // control still answers.
  EXPECT_EQ(host.Call("ShowAbout").Type(), platform::VarType::Empty);
  host.Set("User", platform::Variant::String("still alive"));
}

}  // namespace
}  // namespace live
