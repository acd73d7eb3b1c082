// SPDX-License-Identifier: MIT
// Reading a control's record from a window description.
#include <gtest/gtest.h>

#include <string>

#include "client/ControlRecord.h"
#include "client/FrmLumaret.h"

namespace {

using skarvel::ReadControlRecord;

// The given properties are wrapped in a Site widget named Pop3Mail1 inside a top-level form. more
// is placed after that widget as its sibling, still inside the form.
std::string Ui(const std::string& inside, const std::string& more = "") {
  return "<?xml version=\"1.0\"?><ui version=\"4.0\"><widget class=\"QWidget\" name=\"Form\">"
         "<widget class=\"Site\" name=\"Pop3Mail1\">" + inside + "</widget>" + more +
         "</widget></ui>";
}

// This builds one property element whose value sits in a child element named by kind, such as
// string or number.
std::string Prop(const std::string& name, const std::string& kind, const std::string& value) {
  return "<property name=\"" + name + "\" stdset=\"0\"><" + kind + ">" + value + "</" + kind +
         "></property>";
}

const std::string kProgId = Prop("progId", "string", "Mirvo.Pop3Mail");
const std::string kClassId =
    Prop("classId", "string", "{97AA0C5A-5610-4CB0-B46E-8E54CBF1445F}");
const std::string kX = Prop("extentX", "number", "873");
const std::string kY = Prop("extentY", "number", "1058");
// These are the four properties a complete record needs; the cases below drop, replace or repeat
// one of them.
const std::string kAll = kProgId + kClassId + kX + kY;

TEST(ControlRecord, TheWindowsOwnDescriptionRecordsThePop3MailControl) {
  const auto record = ReadControlRecord(skarvel::WindowDescription(), "Pop3Mail1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->progId, "Mirvo.Pop3Mail");
  EXPECT_EQ(record->clsid.ToString(), "{97AA0C5A-5610-4CB0-B46E-8E54CBF1445F}");
  EXPECT_EQ(record->extentX, 873);
  EXPECT_EQ(record->extentY, 1058);
  // The recorded extents convert to twips as 873 to 495 and 1058 to 600.
  EXPECT_EQ(skarvel::HimetricToTwips(873), 495);
  EXPECT_EQ(skarvel::HimetricToTwips(1058), 600);
}

TEST(ControlRecord, ReadsOnlyAWholeWellFormedRecord) {
  struct Case {
    const char* name;
    std::string ui;
    bool ok;
  };
  // This property sits inside a child widget, so it must not count as a second extentX of the
  // record.
  const std::string nested =
      "<widget class=\"QLabel\" name=\"Inner\">" + Prop("extentX", "number", "5") + "</widget>";
  // Each case gives its name, the document to read and whether a record is expected. A missing,
  // empty or malformed required property, a repeat, a record only inside a deeper widget, a
  // duplicate widget or broken XML must each yield no record.
  const Case cases[] = {
      {"complete", Ui(kAll), true},
      {"other properties and a widget inside do not matter",
       Ui("<property name=\"geometry\"><rect><x>1</x><y>2</y><width>3</width><height>4</height>"
          "</rect></property>" + kAll + nested),
       true},
      {"blanks around the extent", Ui(kProgId + kClassId + Prop("extentX", "number", " 873 ") + kY),
       true},
      {"no progId", Ui(kClassId + kX + kY), false},
      {"empty progId", Ui(Prop("progId", "string", "") + kClassId + kX + kY), false},
      {"no classId", Ui(kProgId + kX + kY), false},
      {"classId not an identifier", Ui(kProgId + Prop("classId", "string", "{nope}") + kX + kY),
       false},
      {"no extentY", Ui(kProgId + kClassId + kX), false},
      {"extent zero", Ui(kProgId + kClassId + Prop("extentX", "number", "0") + kY), false},
      {"extent negative", Ui(kProgId + kClassId + Prop("extentX", "number", "-5") + kY), false},
      {"extent too large", Ui(kProgId + kClassId + Prop("extentX", "number", "1000001") + kY),
       false},
      {"extent as text", Ui(kProgId + kClassId + Prop("extentX", "string", "873") + kY), false},
      {"extent not a number", Ui(kProgId + kClassId + Prop("extentX", "number", "8x") + kY),
       false},
      {"property repeated", Ui(kAll + kX), false},
      {"record only inside a nested widget",
       Ui("<widget class=\"X\" name=\"Deeper\">" + kAll + "</widget>"), false},
      {"widget twice", Ui(kAll, "<widget class=\"Site\" name=\"Pop3Mail1\">" + kAll + "</widget>"),
       false},
      {"not closed", Ui(kAll).substr(0, Ui(kAll).size() - 5), false},
      {"not XML", "Pop3Mail1 Mirvo.Pop3Mail", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = ReadControlRecord(c.ui, "Pop3Mail1");
    EXPECT_EQ(record.has_value(), c.ok);
    // Every accepted case carries an extentX of 873, including the one padded with blanks, so this
    // check also shows that the blanks are trimmed.
    if (record) {
      EXPECT_EQ(record->extentX, 873);
    }
  }
  // A well-formed document still yields nothing when asked for a widget name it does not contain.
  EXPECT_FALSE(ReadControlRecord(Ui(kAll), "Pop3Mail2"));
}

}  // namespace
