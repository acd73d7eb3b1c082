// SPDX-License-Identifier: MIT
// The registry: keys and values, the file form, locked edits and where the file lives.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Registry.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  // mkdtemp fills in the trailing XXXXXX in place through pattern.data() and creates the folder.
  // If it fails, path_ stays empty, so callers can check path().empty() before using the folder.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "registry-test-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor. An empty
  // path skips removal, so a TempDir whose mkdtemp failed removes nothing.
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode returns the file's bytes exactly as stored, with no line-end translation, so a
// byte-for-byte comparison with what was written holds.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opening the stream truncates any existing file and writes exactly the given text in binary mode,
// with no trailing newline added.
void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Keys and value names match without regard to case. A later write under another spelling replaces
// the value, but the spelling from the first write is kept: Keys still lists "InprocServer32" and
// Serialize still writes "ThreadingModel" after the lowercase writes.
TEST(Registry, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  Registry reg;
  reg.SetValue("CLSID\\{ABC}\\InprocServer32", "", "/lib/a.so");
  reg.SetValue("Mirvo.Pop3Mail\\CLSID", "", "{ABC}");
  // This is the same key as the first call in other case, so it replaces "/lib/a.so" with
  // "/lib/b.so" and adds no second key.
  reg.SetValue("clsid\\{abc}\\inprocserver32", "", "/lib/b.so");
  reg.SetValue("CLSID\\{ABC}", "ThreadingModel", "Apartment");
  reg.SetValue("CLSID\\{ABC}", "threadingmodel", "Both");

  EXPECT_EQ(reg.GetValue("Clsid\\{Abc}\\INPROCSERVER32"), "/lib/b.so");
  EXPECT_EQ(reg.GetValue("CLSID\\{ABC}", "THREADINGMODEL"), "Both");
  EXPECT_EQ(reg.GetValue("CLSID\\{ABC}", "Other"), std::nullopt);
  // An empty value name is the key's default value, and the one-argument GetValue reads it. This
  // key holds only ThreadingModel, so the default is absent.
  EXPECT_EQ(reg.GetValue("CLSID\\{ABC}"), std::nullopt) << "no default value was set";
  EXPECT_EQ(reg.GetValue("Nowhere"), std::nullopt);
  // Only keys that hold values are listed. The bare "CLSID" prefix holds none and is absent, and
  // the order shown puts a key before the keys below it.
  EXPECT_EQ(reg.Keys(), (std::vector<std::string>{"CLSID\\{ABC}", "CLSID\\{ABC}\\InprocServer32",
                                                  "Mirvo.Pop3Mail\\CLSID"}));
  EXPECT_NE(reg.Serialize().find("ThreadingModel=Both"), std::string::npos);
}

// Each key holds a default value equal to its own path.
TEST(Registry, DeleteKeyTakesTheKeysBelowAndNoOthers) {
  Registry reg;
  // "AB" and "A.B" begin with the same letter as "A" but are not below it, because only a
  // backslash separates levels.
  for (const char* k : {"A", "A\\B", "a\\b\\C", "AB", "A.B", "B"}) reg.SetValue(k, "", k);
  EXPECT_TRUE(reg.HasKey("a\\B\\c"));
  // Deleting "a" removes A, A\B and a\b\C, whatever their case, and reports true because something
  // was removed.
  EXPECT_TRUE(reg.DeleteKey("a"));
  EXPECT_EQ(reg.Keys(), (std::vector<std::string>{"A.B", "AB", "B"}));
  EXPECT_FALSE(reg.HasKey("A\\B"));
  // Nothing under "A" remains, so a second delete reports false, the same as for a key that never
  // existed.
  EXPECT_FALSE(reg.DeleteKey("A"));
  EXPECT_FALSE(reg.DeleteKey("Z"));

  // A key with only keys below it exists for lookups, but has nothing to delete itself.
  reg.SetValue("P\\Q", "", "x");
  // P holds no value, yet HasKey reports it because P\Q lies below it. A trailing backslash does
  // not name P.
  EXPECT_TRUE(reg.HasKey("p"));
  EXPECT_FALSE(reg.HasKey("P\\"));
  // Deleting P removes P\Q. Once nothing is left below it, P itself no longer exists.
  EXPECT_TRUE(reg.DeleteKey("P"));
  EXPECT_FALSE(reg.HasKey("P"));
}

// Each text appears in three places: as the last part of a key path, inside a value name, and as a
// value. The texts cover the characters the file form treats specially: brackets, equals, @,
// comment marks, backslashes, control bytes, NUL, and bytes that are not valid UTF-8.
TEST(Registry, AnyTextRoundTripsThroughTheFileForm) {
  const std::string texts[] = {
      "",           "plain",       "back\\slash", "trailing\\", "new\nline", "cr\r\nlf",
      "a=b",        "=",           "@",           "@name",      "[bracket]", "]",
      ";comment",   "#hash",       "\ttab",       " spaces ",   "\\x41",     "\\n",
      "utf8 \xC3\xA9", std::string("nul\0byte", 8), "\x01\x1F\x7F", "\xFF\xFE",
  };
  Registry reg;
  for (const std::string& t : texts) {
    reg.SetValue("Key\\" + t, t, t);
    // The "n" prefix keeps the name non-empty, so even the empty text is stored as a named value
    // rather than the key's default.
    reg.SetValue("Values", "n" + t, t);
    // An empty name would mean the default value, so the empty text is left out of the Names key.
    if (!t.empty()) reg.SetValue("Names", t, "v");
  }
  const std::string file = reg.Serialize();
  // Line breaks, NUL and the other control bytes below 0x20 in the texts must all be escaped,
  // leaving newline as the only byte below 0x20, used between lines.
  for (char c : file)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);

  const std::optional<Registry> back = Registry::Parse(file);
  ASSERT_TRUE(back.has_value()) << file;
  EXPECT_EQ(back->Keys(), reg.Keys());
  // Writing the parsed registry again gives identical text, so the file form has one spelling for
  // this data.
  EXPECT_EQ(back->Serialize(), file);
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(back->GetValue("Key\\" + t, t), t);
    EXPECT_EQ(back->GetValue("Values", "n" + t), t);
    if (!t.empty()) {
      EXPECT_EQ(back->GetValue("Names", t), "v");
    }
  }
}

// The expected form: the key path in brackets with each backslash doubled, the default value
// written as @=, and a plain value such as "A b" or a slash-separated path written unescaped.
TEST(Registry, FileFormIsReadableText) {
  Registry reg;
  reg.SetValue("CLSID\\{1}\\InprocServer32", "", "/usr/lib/a.so");
  reg.SetValue("CLSID\\{1}", "Name", "A b");
  const std::string file = reg.Serialize();
  EXPECT_NE(file.find("[CLSID\\\\{1}\\\\InprocServer32]\n@=/usr/lib/a.so\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find("[CLSID\\\\{1}]\nName=A b\n"), std::string::npos) << file;
}

TEST(Registry, ParseRejectsWhatSerializeWouldNotWrite) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case breaks one rule. Duplicates are detected without regard to case, as with lookups, so
  // [k] followed by [K] is a duplicate.
  const Case cases[] = {
      {"value before any key", "a=b\n"},
      {"unterminated key", "[abc\n"},
      {"empty brackets only", "[\n"},
      {"line without equals", "[k]\nvalue\n"},
      {"empty name", "[k]\n=v\n"},
      {"unknown escape", "[k]\na=\\q\n"},
      {"short hex escape", "[k]\na=\\x4\n"},
      {"bad hex escape", "[k]\na=\\xZZ\n"},
      {"dangling backslash", "[k]\na=b\\\n"},
      {"raw control byte", "[k]\na=b\x01\n"},
      {"carriage return line end", "[k]\r\na=b\r\n"},
      {"duplicate key", "[k]\n[K]\n"},
      {"duplicate name", "[k]\nA=1\na=2\n"},
      {"duplicate default", "[k]\n@=1\n@=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Registry::Parse(c.text).has_value());
  }
  // Empty text parses as an empty registry. Lines starting with ';' and blank lines are skipped,
  // and the last line may lack its newline.
  EXPECT_TRUE(Registry::Parse("").has_value());
  EXPECT_TRUE(Registry::Parse("; note\n\n[k]\n@=v").has_value());
}

TEST(RegistryFile, EditCreatesReadsBackAndKeepsEarlierEdits) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The folders deep/er do not exist yet, so the first EditRegistry must create them.
  const std::string path = (dir.path() / "deep" / "er" / "registry").string();

  Registry reg;
  // The stale key shows that ReadRegistry replaces the registry's contents rather than merging the
  // file into them.
  reg.SetValue("stale", "", "x");
  ASSERT_EQ(ReadRegistry(path, reg), S_OK);
  EXPECT_TRUE(reg.Keys().empty()) << "a missing file reads as an empty registry";

  ASSERT_EQ(EditRegistry(path, [](Registry& r) { r.SetValue("A", "", "1"); }), S_OK);
  // The second edit runs on the file written by the first, so both A and B are present in the end.
  ASSERT_EQ(EditRegistry(path, [](Registry& r) { r.SetValue("B", "x", "2"); }), S_OK);
  ASSERT_EQ(ReadRegistry(path, reg), S_OK);
  EXPECT_EQ(reg.GetValue("A"), "1");
  EXPECT_EQ(reg.GetValue("b", "X"), "2");
  // After the edits, no file is left under the registry's path with ".tmp" appended.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// A file that fails to parse makes both calls fail, the edit callback never runs, and the file's
// bytes stay as they were.
TEST(RegistryFile, CorruptFileIsReportedAndLeftAlone) {
  TempDir dir;
  const fs::path path = dir.path() / "registry";
  WriteFile(path, "garbage without a key\n");
  bool edited = false;
  Registry reg;
  EXPECT_TRUE(Failed(ReadRegistry(path.string(), reg)));
  EXPECT_TRUE(Failed(EditRegistry(path.string(), [&](Registry&) { edited = true; })));
  EXPECT_FALSE(edited);
  EXPECT_EQ(ReadFile(path), "garbage without a key\n");
}

// 6 threads × 15 edits = 90 read-modify-write steps on Counter. Any edit applied to a stale copy
// would lose an increment and leave Counter below 90.
TEST(RegistryFile, ConcurrentEditsAreNotLost) {
  TempDir dir;
  const std::string path = (dir.path() / "registry").string();
  constexpr int kThreads = 6, kEdits = 15;
  std::vector<std::thread> threads;
  // Every slot starts as E_FAIL, so a slot that is never written fails the check. Each thread
  // writes only its own slots, t*kEdits+i, so the vector needs no lock.
  std::vector<HResult> results(kThreads * kEdits, E_FAIL);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        results[t * kEdits + i] = EditRegistry(path, [&](Registry& r) {
          const int n = std::stoi(r.GetValue("Counter").value_or("0"));
          r.SetValue("Counter", "", std::to_string(n + 1));
          // Each thread's last edit writes i = kEdits-1 = 14 under its own key, which the final
          // checks expect for every thread.
          r.SetValue("Thread" + std::to_string(t), "", std::to_string(i));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  for (HResult hr : results) EXPECT_EQ(hr, S_OK);
  Registry reg;
  ASSERT_EQ(ReadRegistry(path, reg), S_OK);
  EXPECT_EQ(reg.GetValue("Counter"), std::to_string(kThreads * kEdits));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(reg.GetValue("Thread" + std::to_string(t)), std::to_string(kEdits - 1));
}

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  // Only the first Set of a name saves the prior value, so setting the same name twice still
  // restores the value from before the guard. A null value unsets the variable.
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Each saved variable is put back: the original text is restored, or the variable is unset if it
  // was absent before.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // The map is keyed by variable name. std::nullopt records that the variable was unset when first
  // Set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The expected order is: a non-empty AUTOMATION_REGISTRY is used as is; otherwise an absolute
// XDG_DATA_HOME gets /automation/registry appended; otherwise HOME gets
// /.local/share/automation/registry appended. For example, xdg "rel" is not absolute, so HOME "/h"
// gives "/h/.local/share/automation/registry".
TEST(RegistryFile, PathComesFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* registry;
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"explicit path", "/r/reg", "/x", "/h", "/r/reg"},
      {"empty explicit path", "", "/x", "/h", "/x/automation/registry"},
      {"xdg data home", nullptr, "/x", "/h", "/x/automation/registry"},
      {"relative xdg is ignored", nullptr, "rel", "/h", "/h/.local/share/automation/registry"},
      {"home", nullptr, "", "/h", "/h/.local/share/automation/registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard for each case restores all three variables before the next case sets them.
    EnvGuard env;
    env.Set("AUTOMATION_REGISTRY", c.registry);
    env.Set("XDG_DATA_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(RegistryPath(), c.expected);
  }
}

#ifdef BUILD_DATADIR
// Without the variable, the system registry belongs to the installation of the framework
// library; a build tree is laid out like one.
TEST(RegistryFile, SystemPathFollowsTheVariableElseTheLibrarysInstallation) {
  // weakly_canonical normalises BUILD_DATADIR, so the expected path compares equal even if the
  // macro holds relative or ".." parts.
  const std::string ofThisBuild =
      (fs::weakly_canonical(BUILD_DATADIR) / "automation" / "registry").string();
  struct Case {
    const char* name;
    const char* variable;
    std::string expected;
  };
  const Case cases[] = {
      {"variable", "/etc/reg", "/etc/reg"},
      {"empty variable", "", ofThisBuild},
      {"no variable", nullptr, ofThisBuild},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.Set("AUTOMATION_SYSTEM_REGISTRY", c.variable);
    // Setting the user variable shows that it has no effect on the system path, and the next check
    // shows the reverse.
    env.Set("AUTOMATION_REGISTRY", "/r/reg");
    EXPECT_EQ(SystemRegistryPath(), c.expected);
    EXPECT_EQ(RegistryPath(), "/r/reg") << "the user's registry is another file";
  }
}
#endif

}  // namespace
}  // namespace platform
