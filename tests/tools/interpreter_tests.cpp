// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/tools/FakeWidget.h"
#include "tools/automate/EventLoop.h"
#include "tools/automate/Interpreter.h"

namespace {

using platform::HResult;

// Knows Test.Widget (the fake control) and Test.Nameless (a class its library does not
// describe); anything else is not registered.
HResult CreateFake(std::string_view progId, automate::CreatedControl& out) {
  // Only these two ProgIDs are known; any other gets REGDB_E_CLASSNOTREG, which the interpreter
  // prints with its name, hex code and text.
  if (progId != fakewidget::kProgId && progId != "Test.Nameless")
    return platform::REGDB_E_CLASSNOTREG;
  // Adopt takes over the one reference from Create without adding another, so when the interpreter
  // releases it, the widget is destroyed.
  out.control = platform::Ref<platform::IControl>::Adopt(fakewidget::Create());
  out.clsid = fakewidget::kClsid;
  // Test.Nameless builds a real widget but reports a class ID whose data1 is 0x5A1D0C01 ^ 1 =
  // 0x5A1D0C00, so the lookup in the library fails with the {5A1D0C00-...} message the test
  // expects.
  if (progId == "Test.Nameless") out.clsid.data1 ^= 1;
  out.typeLib = fakewidget::TypeLib();
  return platform::S_OK;
}

// status stays -1 unless the interpreter ran and reported an exit status.
struct Transcript {
  std::string text;
  int status = -1;
};

Transcript RunScript(const std::string& script, bool brief = false) {
  std::ostringstream out;
  // Declared before the interpreter, so it outlives it; FireLater timers, wait and pump all run on
  // this loop.
  automate::QtEventLoop loop;
  Transcript t;
  {
    automate::Interpreter interpreter(out, CreateFake, loop);
    interpreter.SetBrief(brief);
    std::istringstream in(script);
    interpreter.Run(in);
    t.status = interpreter.ExitStatus();
  }
  t.text = out.str();
  return t;
}

// Instances are numbered from 1 in order of creation, so the second create or load prints
// kCreated2.
const std::string kCreated = "created Widget1 " + fakewidget::kClsid.ToString() + "\n";
const std::string kCreated2 = "created Widget2 " + fakewidget::kClsid.ToString() + "\n";

struct Case {
  const char* name;
  std::string script;
  std::string expected;
  int status;
};

// Each case runs in its own interpreter; checking LiveCount after each one ties a leaked widget to
// the case named by SCOPED_TRACE.
void RunCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript t = RunScript(c.script);
    EXPECT_EQ(t.text, c.expected);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(fakewidget::LiveCount(), 0) << "a control outlived its script";
  }
}

// Member names are matched without regard to case ("get TEXT", "call add"), and string results are
// printed with escapes. Fire's Error shows up in the middle of the transcript, and the closing
// Error comes only at teardown.
TEST(Interpreter, DrivesMembersAndPrintsWhatTheControlDoes) {
  RunCases({
      {"properties, methods and a synchronous event",
       "create Test.Widget\n"
       "# a comment, then a blank line\n"
       "\n"
       "set text \"a\\tb\\x01\\xC3\\xA9\"\n"
       "get TEXT\n"
       "set Count 7\n"
       "get count\n"
       "get Ratio\n"
       "call Add 2 3\n"
       "call add 2\n"
       "call Fire 5 \"bad \\\"x\\\"\"\n",
       kCreated +
           "Widget1 changed Text\n"
           "Widget1.Text = \"a\\tb\\x01\\xC3\\xA9\"\n"
           "Widget1 changed Count\n"
           "Widget1.Count = 7\n"
           "Widget1.Ratio = 2.3333333\n"
           "Widget1.Add = 5\n"
           "Widget1.Add = 2\n"
           "Widget1_Error(5, \"bad \\\"x\\\"\", False)\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       0},
      {"a method without a result prints nothing of its own",
       "create Test.Widget\ncall FireLater 100000\n",
       kCreated + "Widget1_Error(1, \"closed\", False)\ndestroyed Widget1\n", 0},
  });
}

// At 64 bytes a string is still printed in full; one more byte and brief mode prints its length
// and checksum instead. Fire does not touch Text, so it reads back empty.
TEST(Interpreter, BriefPrintsLongStringsAsLengthAndChecksum) {
  const std::string at64 = "0123456789012345678901234567890123456789012345678901234567890123";
  const Transcript t = RunScript("create Test.Widget\n"
                                 "call Fire 1 \"" + at64 + "\"\n"
                                 "call Fire 2 \"" + at64 + "a\"\n"
                                 "get Text\n",
                                 true);
  EXPECT_EQ(t.text, kCreated + "Widget1_Error(1, \"" + at64 + "\", False)\n" +
                        "Widget1_Error(2, <65 bytes sum 0905693e32c0c9a7>, False)\n" +
                        "Widget1.Text = \"\"\n"
                        "Widget1_Error(1, \"closed\", False)\n"
                        "destroyed Widget1\n");
}

// The checksum is what scripts and bench/mailboxes.py compare against: these values come from
// the Python version there, over lengths around the word, lane and read-ahead boundaries.
TEST(Interpreter, BriefChecksumMatchesTheReferenceAtEveryLength) {
  // Byte i is (i * 131 + i / 256) & 0xff: byte 1 is 131, byte 256 is (33536 + 1) & 0xff = 1, so
  // the i >> 8 term keeps the bytes from repeating every 256.
  auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xff);
    return s;
  };
  const struct {
    std::size_t length;
    std::uint64_t sum;
  } kCases[] = {{0, 0x3d76058e56486b43},    {7, 0xb709f980fc293ac4},    {32, 0xb5cc59dfbb4571ef},
                {33, 0xfccdabb40c494c19},   {8191, 0xacd9bced24bfffc2}, {8261, 0xd4eb9e0d93782085},
                {100003, 0xce52c4977761d9fe}};
  // Each case builds a fresh pattern of the given length, so every length is checked separately.
  for (const auto& c : kCases)
    EXPECT_EQ(automate::BriefChecksum(pattern(c.length)), c.sum) << c.length << " bytes";
}

// Each failure prints the script line number and the script goes on; any error makes the exit
// status 1. The last line prints Count 0 because every set before it failed. "set Count
// 2147483648" is refused by the interpreter itself, before any call, so its message has no
// HRESULT. "set Ratio" fails because IWidget declares no put for Ratio.
TEST(Interpreter, ReportsFailuresAndGoesOn) {
  RunCases({
      {"no control yet", "get Text\n", "error: line 1: Text: no control has been created\n", 1},
      {"unknown ProgID", "create Nope.Thing\n",
       "error: line 1: create Nope.Thing: REGDB_E_CLASSNOTREG (0x80040154) class not "
       "registered\n",
       1},
      {"class missing from its type library", "create Test.Nameless\n",
       "error: line 1: create Test.Nameless: the type library has no class "
       "{5A1D0C00-7E57-4A11-9C20-001122334455}\n",
       1},
      {"failures of members",
       "create Test.Widget\n"
       "set Count \"abc\"\n"
       "set Count -1\n"
       "get Nothing\n"
       "set Ratio 1\n"
       "call Add\n"
       "call Add 1 2 3\n"
       "set Count 2147483648\n"
       "set Text \"abc\n"
       "get Widget2.Text\n"
       "frobnicate\n"
       "get Count\n",
       kCreated +
           "error: line 2: Widget1.Count: DISP_E_TYPEMISMATCH (0x80020005) type mismatch\n"
           "error: line 3: Widget1.Count: E_INVALIDARG (0x80070057) invalid argument\n"
           "error: line 4: Widget1.Nothing: DISP_E_UNKNOWNNAME (0x80020006) unknown name\n"
           "error: line 5: Widget1.Ratio: DISP_E_MEMBERNOTFOUND (0x80020003) member not found\n"
           "error: line 6: Widget1.Add: DISP_E_PARAMNOTOPTIONAL (0x8002000F) argument not "
           "optional\n"
           "error: line 7: Widget1.Add: DISP_E_BADPARAMCOUNT (0x8002000E) wrong number of "
           "arguments\n"
           "error: line 8: Widget1.Count: integer out of Long range: 2147483648\n"
           "error: line 9: set Text \"abc: unterminated string\n"
           "error: line 10: Widget2.Text: no control named Widget2\n"
           "error: line 11: unknown command frobnicate\n"
           "Widget1.Count = 0\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
      {"event the class does not declare", "create Test.Widget\ncall FireUndeclared\n",
       kCreated +
           "error: line 2: Widget1 raised event 99, which its class does not declare\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
  });
}

// A # starts a comment only at the start of a line or after a blank, and never inside quotes; "get
// Text#not a comment" therefore has three arguments, which is a usage error. Comment and blank
// lines still count toward line numbers.
TEST(Interpreter, CommentsLineNumbersAndWaitingForOneOfSeveralEvents) {
  RunCases({
      {"comments at the start, after a blank, never inside a string",
       "create Test.Widget # the first\n"
       "# a whole line\n"
       "\n"
       "set Text \"a # b\"  # trailing\n"
       "get Text#not a comment\n"
       "frobnicate # the sixth line\n",
       kCreated +
           "Widget1 changed Text\n"
           "error: line 5: get: usage: get NAME\n"
           "error: line 6: unknown command frobnicate\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
      {"the first of several events ends the wait",
       "create Test.Widget\ncall FireLater 0\nwait Error|Done 10000\nget Text\n",
       kCreated +
           "Widget1_Done(0)\n"
           "Widget1.Text = \"\"\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       0},
      {"several events, none raised",
       "create Test.Widget\nwait Error|Widget1_Done 20\n",
       kCreated +
           "timeout Error|Widget1_Done\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
      {"one unknown event among several",
       "create Test.Widget\nwait Done|Nope 20\n",
       kCreated +
           "error: line 2: wait Done|Nope: Widget1 has no event Nope\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
  });
}

// Instance names are matched without regard to case, and an unqualified command uses the most
// recently created instance, even after that instance is destroyed ("get Count" then fails for
// Widget2). A load with a bad pair creates nothing. Numbers are not reused, so the next create is
// Widget3.
TEST(Interpreter, NamesInstancesSavesAndLoads) {
  RunCases({
      {"two instances, saved and restored",
       "create Test.Widget\n"
       "load Test.Widget Text=\"saved \\\"one\\\"\" count=4\n"
       "get Text\n"
       "get widget1.Text\n"
       "set Widget1.Count 3\n"
       "save\n"
       "save Widget1\n",
       kCreated + kCreated2 +
           "Widget2.Text = \"saved \\\"one\\\"\"\n"
           "Widget1.Text = \"\"\n"
           "Widget1 changed Count\n"
           "Widget2 saved Text = \"saved \\\"one\\\"\" default \"\"\n"
           "Widget2 saved Count = 4 default 0\n"
           "Widget1 saved Text = \"\" default \"\"\n"
           "Widget1 saved Count = 3 default 0\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n"
           "Widget2_Error(1, \"closed\", False)\n"
           "destroyed Widget2\n",
       0},
      {"load with a malformed pair creates nothing",
       "load Test.Widget Text\nload Test.Widget Count=1.5\n",
       "error: line 1: load Test.Widget: expected NAME=LITERAL, got Text\n"
       "error: line 2: load Test.Widget: Count: not a literal\n",
       1},
      {"destroy raises the teardown event first, then the name is gone",
       "create Test.Widget\n"
       "create Test.Widget\n"
       "destroy Widget1\n"
       "get Widget1.Count\n"
       "destroy\n"
       "get Count\n"
       "destroy\n"
       "create Test.Widget\n",
       kCreated + kCreated2 +
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n"
           "error: line 4: Widget1.Count: Widget1 has been destroyed\n"
           "Widget2_Error(1, \"closed\", False)\n"
           "destroyed Widget2\n"
           "error: line 6: Count: Widget2 has been destroyed\n"
           "error: line 7: destroy: Widget2 has been destroyed\n"
           "created Widget3 " + fakewidget::kClsid.ToString() + "\n"
           "Widget3_Error(1, \"closed\", False)\n"
           "destroyed Widget3\n",
       1},
  });
}

// The ResizeCount values follow from this: after "resize 1000 2000" it goes from 3 to 6 (the
// host's call plus one for each of the widget's width and height changes), and after "resize 500
// 600" only to 7. The last two lines are refused before any resize happens.
TEST(Interpreter, ResizesOnlyWhenTheExtentChanges) {
  // The widget holds itself at 500 x 600: every host resize ends there, and each change the
  // widget makes to its own size is one more Resize call, an unchanged size none.
  RunCases({
      {"resize",
       "create Test.Widget\n"
       "get ResizeCount\n"
       "resize 1000 2000\n"
       "get ResizeCount\n"
       "resize 500 600\n"
       "get ResizeCount\n"
       "resize Widget1 0 0\n"
       "resize -1 5\n"
       "resize 10\n",
       kCreated +
           "Widget1.ResizeCount = 3\n"
           "Widget1 extent 500 600\n"
           "Widget1.ResizeCount = 6\n"
           "Widget1 extent 500 600\n"
           "Widget1.ResizeCount = 7\n"
           "Widget1 extent 500 600\n"
           "error: line 8: resize: expected a whole number of at least 0, got -1\n"
           "error: line 9: resize: usage: resize [INSTANCE] W H\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
  });
}

// A wait counts only events raised since the last call or wait began. An event that ended an
// earlier wait does not count again, while an event that came during a wait for a different name
// ends the next matching wait at once. Waiting for an event the class lacks is an error, not a
// timeout.
TEST(Interpreter, WaitsForEventsRaisedByTheLoop) {
  RunCases({
      {"event from a timer ends the wait",
       "create Test.Widget\nset Count 9\ncall FireLater 5\nwait Done 10000\n",
       kCreated +
           "Widget1 changed Count\n"
           "Widget1_Done(9)\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       0},
      {"qualified event name, with the instance",
       "create Test.Widget\ncreate Test.Widget\nset widget1.Count 1\n"
       "call Widget1.FireLater 0\nwait Widget1_Done 10000\n",
       kCreated + kCreated2 +
           "Widget1 changed Count\n"
           "Widget1_Done(1)\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n"
           "Widget2_Error(1, \"closed\", False)\n"
           "destroyed Widget2\n",
       0},
      {"an event the call before raised ends the wait at once",
       "create Test.Widget\ncall Fire 2 \"early\"\nwait Error 60000\nget Count\n",
       kCreated +
           "Widget1_Error(2, \"early\", False)\n"
           "Widget1.Count = 0\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       0},
      {"an event raised during a wait for another ends the next wait at once",
       "create Test.Widget\ncall FireLater 0\nwait Error 200\nwait Done 60000\nget Count\n",
       kCreated +
           "Widget1_Done(0)\n"
           "timeout Error\n"
           "Widget1.Count = 0\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
      {"only since the last call or wait began, and not the event that ended a wait",
       "create Test.Widget\ncall Fire 2 \"early\"\ncall FireLater 0\nwait Done 10000\n"
       "wait Error|Done 20\ncall Fire 3 \"again\"\nwait Done|Error 60000\nwait Error 20\n",
       kCreated +
           "Widget1_Error(2, \"early\", False)\n"
           "Widget1_Done(0)\n"
           "timeout Error|Done\n"
           "Widget1_Error(3, \"again\", False)\n"
           "timeout Error\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
      {"another event does not end the wait",
       "create Test.Widget\ncall FireLater 0\nwait Pop3Mail1_Error 30\n"
       "wait Widget1_Error 30\n",
       kCreated +
           "error: line 3: wait Pop3Mail1_Error: Widget1 has no event Pop3Mail1_Error\n"
           "Widget1_Done(0)\n"
           "timeout Widget1_Error\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       1},
      {"pump delivers timer events",
       "create Test.Widget\ncall FireLater 0\npump 50\nget Count\n",
       kCreated +
           "Widget1_Done(0)\n"
           "Widget1.Count = 0\n"
           "Widget1_Error(1, \"closed\", False)\n"
           "destroyed Widget1\n",
       0},
      {"a destroyed control's timers do not fire",
       "create Test.Widget\ncall FireLater 0\ndestroy\npump 20\n",
       kCreated + "Widget1_Error(1, \"closed\", False)\ndestroyed Widget1\n", 0},
  });
}

}  // namespace
