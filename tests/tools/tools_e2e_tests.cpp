// SPDX-License-Identifier: MIT
// regctl and automate as users run them: a fake control library registered in a private
// registry, then scripted through automate.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/tools/FakeWidget.h"

namespace {

// The outcome of one child run: standard output, the exit code, and standard error. A
// default-constructed Result (empty output, status -1) stands for a run that did not start, timed
// out or crashed.
struct Result {
  std::string out;
  int status = -1;
  std::string err;
};

// Each test gets a fresh temporary directory holding both registry paths. SetUp creates neither
// registry, so tests can check with exists that a command wrote nothing.
class ToolsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    registry_ = dir_.filePath("registry").toStdString();
    // The system registry lives one directory deeper, under "system", so it never shares a path
    // with the user registry.
    system_ = dir_.filePath("system/registry").toStdString();
    // canonical makes the path absolute, so it matches the path regctl prints back; it throws if
    // the fixture library is missing.
    library_ = std::filesystem::canonical(FIXTURE_LIBRARY).string();
  }

  // Points both registry variables at the temporary directory, feeds `input` on standard input,
  // and waits at most 30 s for the start and 60 s for the end.
  Result Run(const char* program, const QStringList& args, const std::string& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("AUTOMATION_REGISTRY", QString::fromStdString(registry_));
    env.insert("AUTOMATION_SYSTEM_REGISTRY", QString::fromStdString(system_));
    // With these removed, the children run without a display.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    // Keeps standard error out of `out`, so the output comparisons stay exact.
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForStarted(30000)) return {};
    p.write(input.data(), static_cast<qint64>(input.size()));
    // Closing standard input gives the child end of input; a program reading its script to the end
    // would otherwise wait until the 60 s time-out.
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
      // A hung child is killed and reaped before the run is reported as failed.
      p.kill();
      p.waitForFinished(5000);
      return {};
    }
    const QByteArray err = p.readAllStandardError();
    // Qt may note its environment on stderr; sanitizer reports must not appear there.
    if (err.contains("Sanitizer") || err.contains("runtime error"))
      ADD_FAILURE() << program << ": " << err.toStdString();
    // A child that crashed reports -1, not whatever exit code QProcess holds.
    return {p.readAllStandardOutput().toStdString(),
            p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, err.toStdString()};
  }

  Result Regctl(const QStringList& args) { return Run(REGCTL_PATH, args); }
  // automate gets no arguments here, so it reads the script from standard input.
  Result Automate(const std::string& script) { return Run(AUTOMATE_PATH, {}, script); }

  QTemporaryDir dir_;
  std::string registry_;
  std::string system_;
  std::string library_;
  // The class identifier in the text form that regctl list and automate print.
  const std::string clsid_ = fakewidget::kClsid.ToString();
};

// Registers the fixture library, drives it through automate from standard input and from a script
// file, then unregisters it and checks that automate no longer finds the class.
TEST_F(ToolsEndToEnd, RegistersScriptsAndUnregisters) {
  const QString lib = QString::fromStdString(library_);
  Result r = Regctl({"register", lib});
  EXPECT_EQ(r.out, "registered " + library_ + " in " + registry_ + "\n");
  EXPECT_EQ(r.status, 0);

  r = Regctl({"list"});
  EXPECT_EQ(r.out, "Test.Widget " + clsid_ + " " + library_ + "\n");
  EXPECT_EQ(r.status, 0);

  r = Automate(
      "create Test.Widget\n"
      "set Count 4\n"
      "call FireLater 1\n"
      "wait Widget1_Done\n"
      "get Ratio\n"
      "resize 90 90\n");
  // The Error event and "destroyed" lines follow the script's own output here and in every other
  // automate run in this file, once the input has ended.
  EXPECT_EQ(r.out, "created Widget1 " + clsid_ +
                       "\n"
                       "Widget1 changed Count\n"
                       "Widget1_Done(4)\n"
                       "Widget1.Ratio = 1.3333334\n"
                       "Widget1 extent 500 600\n"
                       "Widget1_Error(1, \"closed\", False)\n"
                       "destroyed Widget1\n");
  EXPECT_EQ(r.status, 0);

  // A script file, and an exit status of 1 after a time-out.
  const std::string script = dir_.filePath("script.txt").toStdString();
  // The temporary stream is flushed and closed at the end of this statement, before automate opens
  // the file.
  std::ofstream(script) << "create Test.Widget\nwait Error 10\n";
  // The script path is passed as an argument, and standard input stays empty.
  r = Run(AUTOMATE_PATH, {QString::fromStdString(script)});
  EXPECT_EQ(r.out, "created Widget1 " + clsid_ +
                       "\n"
                       "timeout Error\n"
                       "Widget1_Error(1, \"closed\", False)\n"
                       "destroyed Widget1\n");
  EXPECT_EQ(r.status, 1);

  r = Regctl({"unregister", lib});
  EXPECT_EQ(r.out, "unregistered " + library_ + " from " + registry_ + "\n");
  EXPECT_EQ(r.status, 0);
  r = Regctl({"list"});
  // An empty registry still lists successfully, with no lines.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  r = Automate("create Test.Widget\n");
  // The message names the user registry first, then the system one, which is the order the class
  // is looked up in.
  EXPECT_EQ(r.out,
            "error: line 1: create Test.Widget: REGDB_E_CLASSNOTREG (0x80040154) class not "
            "registered (registry " + registry_ + ", then " + system_ + ")\n");
  EXPECT_EQ(r.status, 1);
}

// Registered for the system only, the control is still found by automate; the user's
// registry stays untouched.
TEST_F(ToolsEndToEnd, RegistersForEveryUserInTheSystemRegistry) {
  const QString lib = QString::fromStdString(library_);
  Result r = Regctl({"register", "--system", lib});
  EXPECT_EQ(r.out, "registered " + library_ + " in " + system_ + "\n");
  EXPECT_EQ(r.status, 0);
  // A system registration must not create the user registry.
  EXPECT_FALSE(std::filesystem::exists(registry_));

  r = Regctl({"list", "--system"});
  EXPECT_EQ(r.out, "Test.Widget " + clsid_ + " " + library_ + "\n");
  r = Regctl({"list"});
  // Without --system, list reads only the user registry, which is still empty.
  EXPECT_EQ(r.out, "");

  r = Automate("create Test.Widget\nset Count 4\n");
  EXPECT_EQ(r.out, "created Widget1 " + clsid_ +
                       "\n"
                       "Widget1 changed Count\n"
                       "Widget1_Error(1, \"closed\", False)\n"
                       "destroyed Widget1\n");
  EXPECT_EQ(r.status, 0);

  r = Regctl({"unregister", lib, "--system"});
  EXPECT_EQ(r.out, "unregistered " + library_ + " from " + system_ + "\n");
  EXPECT_EQ(r.status, 0);
  r = Automate("create Test.Widget\n");
  EXPECT_EQ(r.out,
            "error: line 1: create Test.Widget: REGDB_E_CLASSNOTREG (0x80040154) class not "
            "registered (registry " + registry_ + ", then " + system_ + ")\n");

  // A repeated --system is a usage error, reported with status 2 rather than 1.
  r = Regctl({"list", "--system", "--system"});
  EXPECT_EQ(r.status, 2) << "a usage error";
}

// Each failure names what failed and why; nothing is written to a registry.
TEST_F(ToolsEndToEnd, RegctlReportsFailures) {
  // The directory "nowhere" does not exist either, so the file cannot be found.
  const std::string missing = dir_.filePath("nowhere/libnone.so").toStdString();
  const std::string text = dir_.filePath("notes.so").toStdString();
  std::ofstream(text) << std::string(100, 'x') << "\n";  // longer than an ELF header
  struct Case {
    const char* name;
    QStringList args;
    int status;
    std::string out;  // exactly, when the status is 1
    std::string err;  // the first line, when the status is 2
  };
  // Status 1 cases fail on the file or the registry and compare all of standard output. Status 2
  // cases are usage errors and compare only the first line of standard error.
  const Case cases[] = {
      {"missing file", {"register", QString::fromStdString(missing)}, 1,
       "regctl: cannot register " + missing +
           ": no such file (give the path of a component library, such as "
           "BUILD/lib/libmirvo.so)\n",
       ""},
      {"a file the loader refuses", {"register", QString::fromStdString(text)}, 1,
       "regctl: cannot register " + text + ": the library cannot be loaded: " + text +
           ": invalid ELF header\n",
       ""},
      {"unregister from a registry that does not exist",
       {"unregister", QString::fromStdString(library_)}, 1,
       "regctl: cannot unregister " + library_ + ": the registry " + registry_ +
           " does not exist, so nothing is registered there (regctl list shows what is)\n",
       ""},
      {"the same from the system registry",
       {"unregister", "--system", QString::fromStdString(library_)}, 1,
       "regctl: cannot unregister " + library_ + ": the registry " + system_ +
           " does not exist, so nothing is registered there (regctl list --system shows what "
           "is)\n",
       ""},
      {"unknown option", {"list", "--user"}, 2, "", "regctl: unknown option --user"},
      {"unknown option first", {"--frob"}, 2, "", "regctl: unknown option --frob"},
      {"unknown command", {"frob"}, 2, "", "regctl: unknown command frob"},
      {"two paths", {"register", "a.so", "b.so"}, 2, "", "regctl: register takes one PATH, not 2"},
      {"--system twice", {"list", "--system", "--system"}, 2, "", "regctl: --system given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Regctl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.status == 2) {
      // Only the first line of standard error is compared; the usage text must appear somewhere
      // after it.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
      EXPECT_NE(r.err.find("usage: regctl"), std::string::npos);
    }
  }
  // Neither registry may exist after any case, so no failing command created one.
  EXPECT_FALSE(std::filesystem::exists(registry_));
  EXPECT_FALSE(std::filesystem::exists(system_));
}

}  // namespace
