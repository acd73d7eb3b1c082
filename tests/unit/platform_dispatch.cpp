// SPDX-License-Identifier: MIT
// Dispatch tables: member lookup, argument checks and coercions around the bound handlers.
#include <gtest/gtest.h>

#include <vector>

#include "platform/Dispatch.h"

namespace platform {
namespace {

using V = Variant;

// kUnbound is declared but never given a handler, and kLegacy's get is declared while only its put
// is bound.
constexpr DispId kAdd = 1, kName = 2, kFlag = 3, kNothing = 4, kAny = 5, kUnbound = 6,
                 kLegacy = 7;

// Each entry gives name, id, kind, parameters and result type. Add's b is its one optional
// parameter, and the only one with its last flag set. VarType::Empty means an untyped parameter,
// and as a result type it means no result. Legacy's put declares no parameter.
TypeDesc Interface() {
  TypeDesc t;
  t.name = "_DTest";
  t.funcs = {
      {"Add", kAdd, InvokeKind::Method,
       {{"a", VarType::Integer, false, false}, {"b", VarType::Long, false, true}},
       VarType::Long},
      {"Name", kName, InvokeKind::PropertyGet, {}, VarType::String},
      {"Name", kName, InvokeKind::PropertyPut, {{"value", VarType::String, false, false}},
       VarType::Empty},
      {"Flag", kFlag, InvokeKind::Method, {{"on", VarType::Boolean, true, false}},
       VarType::Boolean},
      {"Nothing", kNothing, InvokeKind::Method, {}, VarType::Empty},
      {"Any", kAny, InvokeKind::Method, {{"v", VarType::Empty, false, false}}, VarType::Empty},
      {"Unbound", kUnbound, InvokeKind::Method, {}, VarType::Empty},
      {"Legacy", kLegacy, InvokeKind::PropertyGet, {}, VarType::Integer},
      {"Legacy", kLegacy, InvokeKind::PropertyPut, {}, VarType::Empty},
  };
  return t;
}

// A table whose handlers record the arguments they receive and return preset results.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler appends its id and a copy of its arguments to calls and sets a fixed result. It
    // returns handlerResult as read at call time, so a test can change the code after SetUp. The
    // results need coercion: " 15 " to Long, 7 to String, 3 to Boolean.
    const auto record = [this](DispId id, Variant result) {
      return [this, id, result](std::span<const Variant> args, Variant& out) {
        calls.push_back({id, std::vector<Variant>(args.begin(), args.end())});
        out = result;
        return handlerResult;
      };
    };
    ASSERT_EQ(table.On(kAdd, InvokeKind::Method, record(kAdd, V::String(" 15 "))), S_OK);
    ASSERT_EQ(table.On(kName, InvokeKind::PropertyGet, record(kName, V::Integer(7))), S_OK);
    ASSERT_EQ(table.On(kName, InvokeKind::PropertyPut, record(kName, V())), S_OK);
    ASSERT_EQ(table.On(kFlag, InvokeKind::Method, record(kFlag, V::Integer(3))), S_OK);
    ASSERT_EQ(table.On(kNothing, InvokeKind::Method, record(kNothing, V::Long(1))), S_OK);
    ASSERT_EQ(table.On(kAny, InvokeKind::Method, record(kAny, V())), S_OK);
    ASSERT_EQ(table.On(kLegacy, InvokeKind::PropertyPut, record(kLegacy, V())), S_OK);
  }

  struct Call {
    DispId id;
    std::vector<Variant> args;
  };
  const TypeDesc iface = Interface();
  DispatchTable table{iface};
  std::vector<Call> calls;
  HResult handlerResult = S_OK;
};

TEST_F(DispatchTest, BindsOnlyDeclaredMembers) {
  const auto noop = [](std::span<const Variant>, Variant&) { return S_OK; };
  // On rejects an id missing from the TypeDesc, a kind not declared for the id, and a null
  // handler.
  EXPECT_EQ(table.On(99, InvokeKind::Method, noop), E_INVALIDARG);
  EXPECT_EQ(table.On(kAdd, InvokeKind::PropertyGet, noop), E_INVALIDARG);
  EXPECT_EQ(table.On(kUnbound, InvokeKind::Method, nullptr), E_INVALIDARG);
}

TEST_F(DispatchTest, GetIDsOfNamesIgnoresCase) {
  DispId id = 0;
  // Name lookup ignores case. The Name get and put share one id.
  EXPECT_EQ(table.GetIDsOfNames("aDD", id), S_OK);
  EXPECT_EQ(id, kAdd);
  EXPECT_EQ(table.GetIDsOfNames("NAME", id), S_OK);
  EXPECT_EQ(id, kName);
  id = 123;
  EXPECT_EQ(table.GetIDsOfNames("Subtract", id), DISP_E_UNKNOWNNAME);
  // A failed lookup leaves the caller's id unchanged.
  EXPECT_EQ(id, 123);
}

TEST_F(DispatchTest, RejectedCallsDoNotRunTheMember) {
  struct Case {
    const char* name;
    DispId id;
    InvokeKind kind;
    std::vector<Variant> args;
    HResult hr;
  };
  // Covers unknown members, wrong argument counts, required arguments that are left out or passed
  // as Missing, and arguments that fail to coerce. "too big" fails because 40000 is out of the
  // Integer range, the 16-bit type RefInteger points at.
  const Case cases[] = {
      {"unknown id", 42, InvokeKind::Method, {}, DISP_E_MEMBERNOTFOUND},
      {"wrong kind", kAdd, InvokeKind::PropertyGet, {}, DISP_E_MEMBERNOTFOUND},
      {"declared but not bound", kUnbound, InvokeKind::Method, {}, DISP_E_MEMBERNOTFOUND},
      {"too many", kAdd, InvokeKind::Method, {V::Integer(1), V::Long(2), V::Long(3)},
       DISP_E_BADPARAMCOUNT},
      {"argument to a member without parameters", kNothing, InvokeKind::Method,
       {V::Integer(1)}, DISP_E_BADPARAMCOUNT},
      {"required left out", kAdd, InvokeKind::Method, {}, DISP_E_PARAMNOTOPTIONAL},
      {"required passed as missing", kAdd, InvokeKind::Method, {V::Missing(), V::Long(1)},
       DISP_E_PARAMNOTOPTIONAL},
      {"put without value", kName, InvokeKind::PropertyPut, {}, DISP_E_PARAMNOTOPTIONAL},
      {"not a number", kAdd, InvokeKind::Method, {V::String("abc")}, DISP_E_TYPEMISMATCH},
      {"too big for Integer", kAdd, InvokeKind::Method, {V::Long(40000)}, DISP_E_OVERFLOW},
      {"second argument bad", kAdd, InvokeKind::Method, {V::Integer(1), V::String("x")},
       DISP_E_TYPEMISMATCH},
      {"boolean from a word", kFlag, InvokeKind::Method, {V::String("maybe")},
       DISP_E_TYPEMISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Variant> args = c.args;
    Variant result = V::String("kept");
    EXPECT_EQ(table.Invoke(c.id, c.kind, args, &result), c.hr);
    // Every rejected call must fail before any handler runs.
    EXPECT_TRUE(calls.empty());
    calls.clear();
  }
}

TEST_F(DispatchTest, CoercesArgumentsAndResult) {
  // " 12 " must trim and convert to Integer 12, and the Single 3.5 must become Long 4.
  std::vector<Variant> args = {V::String(" 12 "), V::Single(3.5f)};
  Variant result;
  ASSERT_EQ(table.Invoke(kAdd, InvokeKind::Method, args, &result), S_OK);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0].Type(), VarType::Integer);
  EXPECT_EQ(calls[0].args[0].AsInteger(), 12);
  EXPECT_EQ(calls[0].args[1].Type(), VarType::Long);
  EXPECT_EQ(calls[0].args[1].AsLong(), 4);
  // The handler returned the String " 15 ", and the declared Long result turns it into 15.
  EXPECT_TRUE(result == V::Long(15)) << "the handler's \" 15 \" comes back as a Long";
}

TEST_F(DispatchTest, OmittedOptionalArrivesAsMissing) {
  std::vector<Variant> left = {V::Integer(1)};
  std::vector<Variant> passed = {V::Integer(1), V::Missing()};
  // Passing only a, or passing b as Missing, both give the handler two arguments with the second
  // Missing.
  ASSERT_EQ(table.Invoke(kAdd, InvokeKind::Method, left, nullptr), S_OK);
  ASSERT_EQ(table.Invoke(kAdd, InvokeKind::Method, passed, nullptr), S_OK);
  ASSERT_EQ(calls.size(), 2u);
  for (const Call& call : calls) {
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[1].Type(), VarType::Missing);
  }
}

TEST_F(DispatchTest, ByRefArgumentIsReadThroughAndArrivesAsValue) {
  std::int16_t var = 5;
  std::vector<Variant> args = {V::RefInteger(&var)};
  Variant result;
  // The Integer 5 read through the reference coerces to Boolean true for Flag's parameter. The
  // handler's Integer 3 coerces to true for the Boolean result.
  ASSERT_EQ(table.Invoke(kFlag, InvokeKind::Method, args, &result), S_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].args[0].IsRef());
  EXPECT_TRUE(calls[0].args[0] == V::Boolean(true));
  EXPECT_TRUE(result == V::Boolean(true));
  // Coercion works on a copy, so the referenced variable keeps 5.
  EXPECT_EQ(var, 5);
}

TEST_F(DispatchTest, UntypedParameterTakesTheValueAsItIs) {
  std::string text = "as is";
  std::vector<Variant> args = {V::RefString(&text)};
  // An untyped parameter reads through the reference and passes the String unchanged.
  ASSERT_EQ(table.Invoke(kAny, InvokeKind::Method, args, nullptr), S_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].args[0].IsRef());
  EXPECT_TRUE(calls[0].args[0] == V::String("as is"));
}

TEST_F(DispatchTest, PropertyGetAndPut) {
  Variant result;
  ASSERT_EQ(table.Invoke(kName, InvokeKind::PropertyGet, {}, &result), S_OK);
  // The get handler returns Integer 7, and the String result type turns it into "7".
  EXPECT_TRUE(result == V::String("7"));

  std::vector<Variant> value = {V::Integer(42)};
  ASSERT_EQ(table.Invoke(kName, InvokeKind::PropertyPut, value, nullptr), S_OK);
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].args.size(), 1u);
  // The put's String parameter turns Integer 42 into "42".
  EXPECT_TRUE(calls[1].args[0] == V::String("42"));

  // A put declared without parameters takes the type its get returns.
  std::vector<Variant> legacy = {V::String("9")};
  ASSERT_EQ(table.Invoke(kLegacy, InvokeKind::PropertyPut, legacy, nullptr), S_OK);
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_EQ(calls[2].args.size(), 1u);
  // Legacy's get returns Integer, so "9" reaches the put handler as Integer 9.
  EXPECT_TRUE(calls[2].args[0] == V::Integer(9));
}

TEST_F(DispatchTest, ResultHandling) {
  // No declared result: the caller's result is cleared, whatever the handler set.
  Variant result = V::String("old");
  ASSERT_EQ(table.Invoke(kNothing, InvokeKind::Method, {}, &result), S_OK);
  // Nothing declares no result, so the Long 1 its handler set is discarded and the result left
  // Empty.
  EXPECT_EQ(result.Type(), VarType::Empty);

  // No result wanted: the member still runs.
  ASSERT_EQ(table.Invoke(kName, InvokeKind::PropertyGet, {}, nullptr), S_OK);
  // Two calls so far: Nothing and the result-less Name get.
  EXPECT_EQ(calls.size(), 2u);

  // A failing member's code is returned as it is.
  handlerResult = E_FAIL;
  result = V::String("old");
  EXPECT_EQ(table.Invoke(kName, InvokeKind::PropertyGet, {}, &result), E_FAIL);
  handlerResult = S_FALSE;
  EXPECT_EQ(table.Invoke(kName, InvokeKind::PropertyGet, {}, &result), S_FALSE);
  // A success code other than S_OK still delivers the coerced result "7".
  EXPECT_TRUE(result == V::String("7"));
}

TEST(Dispatch, ResultThatDoesNotCoerceFailsTheCall) {
  const TypeDesc iface = Interface();
  DispatchTable table(iface);
  ASSERT_EQ(table.On(kAdd, InvokeKind::Method,
                     [](std::span<const Variant>, Variant& out) {
                       out = V::String("not a number");
                       return S_OK;
                     }),
            S_OK);
  std::vector<Variant> args = {V::Integer(1)};
  Variant result;
  // The handler succeeds, but its text cannot become Add's Long result, so the call fails with
  // DISP_E_TYPEMISMATCH.
  EXPECT_EQ(table.Invoke(kAdd, InvokeKind::Method, args, &result), DISP_E_TYPEMISMATCH);
}

}  // namespace
}  // namespace platform
