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

struct Result {
  std::string out;
  int status = -1;
};

class ToolsEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    registry_ = dir_.filePath("registry").toStdString();
    system_ = dir_.filePath("system/registry").toStdString();
    library_ = std::filesystem::canonical(FIXTURE_LIBRARY).string();
  }

  Result Run(const char* program, const QStringList& args, const std::string& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("AUTOMATION_REGISTRY", QString::fromStdString(registry_));
    env.insert("AUTOMATION_SYSTEM_REGISTRY", QString::fromStdString(system_));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForStarted(30000)) return {};
    p.write(input.data(), static_cast<qint64>(input.size()));
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished(5000);
      return {};
    }
    const QByteArray err = p.readAllStandardError();
    // Qt may note its environment on stderr; sanitizer reports must not appear there.
    if (err.contains("Sanitizer") || err.contains("runtime error"))
      ADD_FAILURE() << program << ": " << err.toStdString();
    return {p.readAllStandardOutput().toStdString(),
            p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1};
  }

  Result Regctl(const QStringList& args) { return Run(REGCTL_PATH, args); }
  Result Automate(const std::string& script) { return Run(AUTOMATE_PATH, {}, script); }

  QTemporaryDir dir_;
  std::string registry_;
  std::string system_;
  std::string library_;
  const std::string clsid_ = fakewidget::kClsid.ToString();
};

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
  std::ofstream(script) << "create Test.Widget\nwait Error 10\n";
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
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  r = Automate("create Test.Widget\n");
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
  EXPECT_FALSE(std::filesystem::exists(registry_));

  r = Regctl({"list", "--system"});
  EXPECT_EQ(r.out, "Test.Widget " + clsid_ + " " + library_ + "\n");
  r = Regctl({"list"});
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

  r = Regctl({"list", "--system", "--system"});
  EXPECT_EQ(r.status, 2) << "a usage error";
}

TEST_F(ToolsEndToEnd, RegctlReportsFailures) {
  const std::string missing = dir_.filePath("nowhere/libnone.so").toStdString();
  Result r = Regctl({"register", QString::fromStdString(missing)});
  EXPECT_EQ(r.out, "regctl: cannot register " + missing +
                       ": cannot load the library: CO_E_DLLNOTFOUND (0x800401F8)\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(registry_));

  QProcess p;
  p.start(REGCTL_PATH, {"frob"});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 2);
  EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
  EXPECT_TRUE(p.readAllStandardError().contains("usage: regctl"));
}

}  // namespace
