// SPDX-License-Identifier: MIT
#include "tools/automate/Interpreter.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/PropertyBag.h"
#include "platform/Text.h"
#include "platform/Variant.h"
#include "tools/automate/Literal.h"

namespace automate {

using platform::DispId;
using platform::Failed;
using platform::FuncDesc;
using platform::HResult;
using platform::InvokeKind;
using platform::TypeDesc;
using platform::Variant;
using platform::VarType;

namespace {

// A linear search over every type for a CoClass with this GUID; null when the library lacks it,
// which Create reports as an error.
const TypeDesc* FindCoClass(const platform::TypeLibDesc& lib, const platform::Guid& clsid) {
  for (const auto& t : lib.types)
    if (t.kind == platform::TypeKind::CoClass && t.guid == clsid) return &t;
  return nullptr;
}

// A null interface (a class without a default interface or source) finds nothing instead of
// failing.
const FuncDesc* FindFunc(const TypeDesc* iface, DispId id, InvokeKind kind) {
  return iface ? iface->FindFunc(id, kind) : nullptr;
}

}  // namespace

// Hashes in 32-byte rounds, one 8-byte word to each of four lanes, then folds the leftover words,
// the length and the lanes into one value. A 40-byte string, for example, takes one round for
// bytes 0..31, and its word at 32 goes to lane 0.
std::uint64_t BriefChecksum(std::string_view s) {
  constexpr std::uint64_t K = 0x9e3779b97f4a7c15;
  constexpr std::size_t kPrefetchAhead = 8192;
  const char* const data = s.data();
  // The little-endian 8-byte word at `at`; a whole word is one fixed-size load.
  auto whole = [data](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, data + at, 8);
    return std::endian::native == std::endian::little ? w : __builtin_bswap64(w);
  };
  // The same for the last, shorter word, zero-padded past the end.
  auto tail = [&s, data](std::size_t at) {
    std::uint64_t w = 0;
    // Copies only the bytes that remain, so a 5-byte tail reads five bytes and leaves the upper
    // three zero.
    std::memcpy(&w, data + at, std::min<std::size_t>(8, s.size() - at));
    return std::endian::native == std::endian::little ? w : __builtin_bswap64(w);
  };
  auto mix = [](std::uint64_t h, std::uint64_t w) { return std::rotl(h ^ w, 29) * K; };
  // Words go to four lanes in turn, so the multiplications of one round overlap.
  std::uint64_t l0 = K, l1 = K + 1, l2 = K + 2, l3 = K + 3;
  std::size_t at = 0;
  // Written as at + 32 <= size, so the test cannot underflow when fewer than 32 bytes remain.
  for (; at + 32 <= s.size(); at += 32) {
    // A large text has long left the processor's caches by the time it is printed; asking for
    // its bytes a few pages ahead reads it from memory more than half again as fast.
    if (at % 64 == 0 && kPrefetchAhead < s.size() - at)
      __builtin_prefetch(data + at + kPrefetchAhead);
    l0 = mix(l0, whole(at));
    l1 = mix(l1, whole(at + 8));
    l2 = mix(l2, whole(at + 16));
    l3 = mix(l3, whole(at + 24));
  }
  std::uint64_t* lane[4] = {&l0, &l1, &l2, &l3};
  // Fewer than 32 bytes remain here, so at most four words are left and k stays within 0..3.
  for (int k = 0; at < s.size(); at += 8, ++k) *lane[k] = mix(*lane[k], tail(at));
  // Mixing in the length lets strings that differ only by trailing zero bytes, which the zero
  // padding would otherwise hide, hash differently.
  std::uint64_t h = mix(K, s.size());
  for (const std::uint64_t l : {l0, l1, l2, l3}) h = mix(h, l);
  // Folds the high half into the low half, so the low bits also depend on the high ones.
  return h ^ h >> 32;
}

namespace {

// A String past the brief limit as "<LENGTH bytes sum HEX>", anything else as FormatValue.
std::string BriefValue(const Variant& value) {
  // A String of at most BriefLimit bytes, and every other type, is shown in full.
  if (value.Type() != VarType::String || value.AsString().size() <= Interpreter::BriefLimit)
    return FormatValue(value);
  const std::string& s = value.AsString();
  char hex[17];
  // Sixteen hex digits plus the terminator fill the 17-byte buffer exactly.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(BriefChecksum(s)));
  return "<" + std::to_string(s.size()) + " bytes sum " + hex + ">";
}

}  // namespace

// Appends a plain-words reason to the platform's own text for the codes in the table; any other
// code gets only the platform's text.
std::string DescribeFailure(HResult hr) {
  struct Reason {
    HResult hr;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {platform::E_FAIL, "unspecified failure"},
      {platform::E_INVALIDARG, "invalid argument"},
      {platform::E_POINTER, "null pointer"},
      {platform::E_NOINTERFACE, "interface not supported"},
      {platform::E_OUTOFMEMORY, "out of memory"},
      {platform::DISP_E_MEMBERNOTFOUND, "member not found"},
      {platform::DISP_E_PARAMNOTFOUND, "parameter not found"},
      {platform::DISP_E_TYPEMISMATCH, "type mismatch"},
      {platform::DISP_E_UNKNOWNNAME, "unknown name"},
      {platform::DISP_E_OVERFLOW, "overflow"},
      {platform::DISP_E_BADPARAMCOUNT, "wrong number of arguments"},
      {platform::DISP_E_PARAMNOTOPTIONAL, "argument not optional"},
      {platform::CLASS_E_CLASSNOTAVAILABLE, "class not available"},
      {platform::CLASS_E_NOAGGREGATION, "class does not support aggregation"},
      {platform::REGDB_E_CLASSNOTREG, "class not registered"},
      {platform::CO_E_DLLNOTFOUND, "library not found"},
      {platform::CO_E_ERRORINDLL, "bad library"},
      {platform::SELFREG_E_CLASS, "class registration failed"},
      {platform::SELFREG_E_TYPELIB, "type library registration failed"},
  };
  std::string text = platform::DescribeResult(hr);
  for (const auto& r : kReasons)
    if (r.hr == hr) return text + " " + r.text;
  return text;
}

// One hosted control and the site the interpreter gives it. Kept until the interpreter goes,
// so a control that outlives `destroy` still has a site to call.
struct Interpreter::Instance final : platform::ISite {
  Interpreter& host;
  std::string name;
  platform::Guid clsid;
  platform::TypeLibDesc lib;
  // iface and source point into lib, so lib must not be moved or replaced once they are set.
  const TypeDesc* iface = nullptr;   // default interface, in `lib`
  const TypeDesc* source = nullptr;  // default source (events), in `lib`
  // Moved out by Destroy, so a site call made during or after teardown finds it null and skips
  // Resize.
  platform::Ref<platform::IControl> control;  // null once destroyed
  bool alive = true;
  // The extent in twips that SetWidth and SetHeight keep; Create starts it at 4800 by 3600.
  float width = 0;
  float height = 0;
  std::string helpFile;

  explicit Instance(Interpreter& h) : host(h) {}

  // The member's name as the type library spells it, else as written.
  std::string MemberName(DispId id, std::string_view written, InvokeKind preferred) const {
    // The preferred kind is tried first, then every kind, so a `set` on a member the library
    // declares only as a method still prints the library's spelling.
    for (InvokeKind k : {preferred, InvokeKind::PropertyGet, InvokeKind::PropertyPut,
                         InvokeKind::Method})
      if (const FuncDesc* f = FindFunc(iface, id, k)) return f->name;
    return std::string(written);
  }

  void OnPropertyChanged(std::string_view property) override {
    host.Line(name + " changed " + std::string(property));
  }
  // An unchanged width returns at once, so repeating the current extent triggers no Resize.
  void SetWidth(float twips) override {
    if (twips == width) return;
    width = twips;
    if (control) control->Resize();
  }
  void SetHeight(float twips) override {
    if (twips == height) return;
    height = twips;
    if (control) control->Resize();
  }
  // Events go to the interpreter, which prints them and matches them against a pending wait.
  void RaiseEvent(DispId id, std::span<Variant> args) override { host.OnEvent(*this, id, args); }
  void SetHelpFile(std::string_view path) override { helpFile = path; }
};

struct Interpreter::Member {
  Instance* inst = nullptr;
  DispId id = 0;
  std::string written;  // the member name as the script wrote it
};

Interpreter::Interpreter(std::ostream& out, ControlFactory create, EventLoop& loop)
    : out_(out), create_(std::move(create)), loop_(loop) {}

// Finish is guarded, so after Run has finished this does nothing more.
Interpreter::~Interpreter() { Finish(); }

void Interpreter::Line(std::string_view text) {
  out_ << text << '\n';
  // A brief transcript is for measuring: it leaves the writing to the stream's buffer.
  if (!brief_) out_.flush();
}

// Every error marks the run as failed; the line number is shown only while a script line is being
// executed, since Finish sets it back to 0.
void Interpreter::Error(std::string_view text) {
  failed_ = true;
  const std::string where = lineNumber_ > 0 ? "line " + std::to_string(lineNumber_) + ": " : "";
  Line("error: " + where + std::string(text));
}

void Interpreter::Run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) Execute(line);
  Finish();
}

namespace {

// The line without a comment: a # at its start or after a blank, outside quotes.
std::string_view WithoutComment(std::string_view line) {
  // A backslash inside quotes skips the next character, so an escaped quote does not end the
  // string. In `set x "a # b" # note` only the second # starts a comment, and in `a#b` no # does,
  // because no blank precedes it.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

}  // namespace

void Interpreter::Execute(std::string_view line) {
  // The count rises for blank and comment lines too, so error line numbers match the script.
  ++lineNumber_;
  line = WithoutComment(line);
  const auto start = line.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return;
  std::vector<std::string> args;
  std::string why;
  if (!Tokenize(line, args, why)) {
    Error(std::string(line.substr(start)) + ": " + why);
    return;
  }
  const std::string& cmd = args[0];
  if (cmd == "create") return Create(args, false);
  if (cmd == "load") return Create(args, true);
  if (cmd == "set") return Set(args);
  if (cmd == "get") return Get(args);
  if (cmd == "call") return Call(args);
  if (cmd == "save") return Save(args);
  if (cmd == "resize") return Resize(args);
  if (cmd == "pump") return Pump(args);
  if (cmd == "wait") return Wait(args);
  if (cmd == "destroy") return Destroy(args);
  Error("unknown command " + cmd);
}

// Runs once; it destroys every instance still alive, in creation order, with the line number
// cleared so its messages carry none.
void Interpreter::Finish() {
  if (finished_) return;
  finished_ = true;
  lineNumber_ = 0;
  for (std::size_t i = 0; i < instances_.size(); ++i)
    if (instances_[i]->alive) Destroy(*instances_[i]);
}

// Compares names ignoring case and includes destroyed instances, so that LiveInstance can say one
// has been destroyed instead of calling it unknown.
Interpreter::Instance* Interpreter::FindInstance(std::string_view name) const {
  for (const auto& inst : instances_)
    if (platform::EqualsNoCase(inst->name, name)) return inst.get();
  return nullptr;
}

// An empty name means the most recently created instance, which is still rejected if it has been
// destroyed.
Interpreter::Instance* Interpreter::LiveInstance(std::string_view name,
                                                 std::string_view context) {
  Instance* inst = nullptr;
  if (name.empty()) {
    if (instances_.empty()) {
      Error(std::string(context) + ": no control has been created");
      return nullptr;
    }
    inst = instances_.back().get();
  } else {
    inst = FindInstance(name);
    if (!inst) {
      Error(std::string(context) + ": no control named " + std::string(name));
      return nullptr;
    }
  }
  if (!inst->alive) {
    Error(std::string(context) + ": " + inst->name + " has been destroyed");
    return nullptr;
  }
  return inst;
}

// Splits at the first dot, so `Slider1.Value` names an instance and a member, while `Value` alone
// goes to the latest instance; the DispId comes from the control's GetIDsOfNames.
bool Interpreter::ResolveMember(std::string_view ref, Member& m) {
  std::string_view instName;
  std::string_view member = ref;
  if (const auto dot = ref.find('.'); dot != std::string_view::npos) {
    instName = ref.substr(0, dot);
    member = ref.substr(dot + 1);
  }
  m.inst = LiveInstance(instName, ref);
  if (!m.inst) return false;
  m.written = member;
  const HResult hr = m.inst->control->GetIDsOfNames(member, m.id);
  if (Failed(hr)) {
    Error(m.inst->name + "." + std::string(member) + ": " + DescribeFailure(hr));
    return false;
  }
  return true;
}

bool Interpreter::ParseCount(std::string_view text, std::string_view what, int& out) {
  const LiteralResult lit = ParseLiteral(text);
  // Only a literal that parses as a Long of at least 0 passes; `250` is accepted, `-1` is not.
  if (!lit.ok || lit.value.Type() != VarType::Long || lit.value.AsLong() < 0) {
    Error(std::string(what) + ": expected a whole number of at least 0, got " +
          std::string(text));
    return false;
  }
  out = lit.value.AsLong();
  return true;
}

void Interpreter::Create(const std::vector<std::string>& args, bool load) {
  const std::string& cmd = args[0];
  // `load` accepts any number of NAME=LITERAL pairs after the ProgID, while `create` takes exactly
  // the ProgID.
  if (args.size() < 2 || (!load && args.size() != 2)) {
    Error(cmd + (load ? ": usage: load PROGID [NAME=LITERAL ...]" : ": usage: create PROGID"));
    return;
  }
  const std::string& progId = args[1];
  platform::MemoryPropertyBag bag;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    if (eq == 0 || eq == std::string::npos) {
      Error(cmd + " " + progId + ": expected NAME=LITERAL, got " + args[i]);
      return;
    }
    LiteralResult lit = ParseLiteral(std::string_view(args[i]).substr(eq + 1));
    if (!lit.ok) {
      Error(cmd + " " + progId + ": " + args[i].substr(0, eq) + ": " + lit.error);
      return;
    }
    bag.Put(args[i].substr(0, eq), std::move(lit.value));
  }

  CreatedControl created;
  const HResult hr = create_(progId, created);
  // A factory that reports success but returns no control is reported as a null pointer.
  if (Failed(hr) || !created.control) {
    Error(cmd + " " + progId + ": " + DescribeFailure(Failed(hr) ? hr : platform::E_POINTER) +
          (registryPath_.empty() ? "" : " (registry " + registryPath_ + ")"));
    return;
  }
  auto inst = std::make_unique<Instance>(*this);
  inst->clsid = created.clsid;
  inst->lib = std::move(created.typeLib);
  const TypeDesc* coclass = FindCoClass(inst->lib, inst->clsid);
  // The instance is not stored yet, so returning here drops it and the control with it.
  if (!coclass) {
    Error(cmd + " " + progId + ": the type library has no class " + inst->clsid.ToString());
    return;
  }
  // Numbers each class separately, ignoring case: the first Slider becomes Slider1, the next
  // Slider2.
  inst->name = coclass->name + std::to_string(++counters_[platform::AsciiLower(coclass->name)]);
  inst->iface = inst->lib.FindType(coclass->defaultInterface);
  inst->source = inst->lib.FindType(coclass->defaultSource);
  inst->control = std::move(created.control);
  // Taken before the move; the unique_ptr keeps the Instance at the same address, so the site
  // pointer given to the control stays valid.
  Instance& in = *inst;
  instances_.push_back(std::move(inst));

  // The site is attached before Load or InitNew, so the control can call it while initialising.
  in.control->SetSite(&in);
  if (load)
    in.control->Load(bag);
  else
    in.control->InitNew();
  // Set directly rather than through SetWidth and SetHeight, so a single Resize follows both
  // values.
  in.width = 4800;
  in.height = 3600;
  in.control->Resize();
  Line("created " + in.name + " " + in.clsid.ToString());
}

void Interpreter::Set(const std::vector<std::string>& args) {
  if (args.size() != 3) return Error("set: usage: set NAME LITERAL");
  Member m;
  if (!ResolveMember(args[1], m)) return;
  const std::string label = m.inst->name + "." +
                            m.inst->MemberName(m.id, m.written, InvokeKind::PropertyPut);
  LiteralResult lit = ParseLiteral(args[2]);
  if (!lit.ok) return Error(label + ": " + lit.error + ": " + args[2]);
  Variant value = std::move(lit.value);
  const HResult hr =
      m.inst->control->Invoke(m.id, InvokeKind::PropertyPut, std::span(&value, 1), nullptr);
  if (Failed(hr)) Error(label + ": " + DescribeFailure(hr));
}

void Interpreter::Get(const std::vector<std::string>& args) {
  if (args.size() != 2) return Error("get: usage: get NAME");
  Member m;
  if (!ResolveMember(args[1], m)) return;
  const std::string label = m.inst->name + "." +
                            m.inst->MemberName(m.id, m.written, InvokeKind::PropertyGet);
  Variant result;
  const HResult hr = m.inst->control->Invoke(m.id, InvokeKind::PropertyGet, {}, &result);
  if (Failed(hr)) return Error(label + ": " + DescribeFailure(hr));
  Line(label + " = " + FormatValue(result));
}

void Interpreter::Call(const std::vector<std::string>& args) {
  if (args.size() < 2) return Error("call: usage: call NAME [LITERAL ...]");
  Member m;
  if (!ResolveMember(args[1], m)) return;
  const std::string label =
      m.inst->name + "." + m.inst->MemberName(m.id, m.written, InvokeKind::Method);
  std::vector<Variant> values;
  for (std::size_t i = 2; i < args.size(); ++i) {
    LiteralResult lit = ParseLiteral(args[i]);
    if (!lit.ok) return Error(label + ": " + lit.error + ": " + args[i]);
    values.push_back(std::move(lit.value));
  }
  // declared is true when the type library gives the method a result; a known method without one
  // gets no result slot, and an unknown one gets a slot whose value is printed only if it is not
  // Empty.
  const FuncDesc* f = FindFunc(m.inst->iface, m.id, InvokeKind::Method);
  const bool declared = f && f->result != VarType::Empty;
  Variant result;
  // Cleared so that only events raised by this call can end the next wait early.
  raised_.clear();
  // Closing is active only for the span of the Invoke, so a modal window the method shows cannot
  // block a run without a display.
  const bool closing = loop_.CloseModalWindows();
  const HResult hr = m.inst->control->Invoke(m.id, InvokeKind::Method, values,
                                             f && !declared ? nullptr : &result);
  if (closing && loop_.StopClosingModalWindows() > 0)
    Line(label + ": no display, so the window it showed was closed again");
  if (Failed(hr)) return Error(label + ": " + DescribeFailure(hr));
  if (declared || (!f && result.Type() != VarType::Empty))
    Line(label + " = " + FormatValue(result));
}

void Interpreter::Save(const std::vector<std::string>& args) {
  if (args.size() > 2) return Error("save: usage: save [INSTANCE]");
  Instance* inst = LiveInstance(args.size() == 2 ? args[1] : "", "save");
  if (!inst) return;
  platform::MemoryPropertyBag bag;
  // Prints each property the control wrote, together with its default.
  inst->control->Save(bag);
  for (const auto& w : bag.Writes())
    Line(inst->name + " saved " + w.name + " = " + FormatValue(w.value) + " default " +
         FormatValue(w.defaultValue));
}

void Interpreter::Resize(const std::vector<std::string>& args) {
  if (args.size() != 3 && args.size() != 4) return Error("resize: usage: resize [INSTANCE] W H");
  Instance* inst = LiveInstance(args.size() == 4 ? args[1] : "", "resize");
  if (!inst) return;
  int w = 0;
  int h = 0;
  // W and H are always the last two arguments, so `resize 2400 1200` applies to the latest
  // instance.
  if (!ParseCount(args[args.size() - 2], "resize", w) ||
      !ParseCount(args[args.size() - 1], "resize", h))
    return;
  inst->width = static_cast<float>(w);
  inst->height = static_cast<float>(h);
  inst->control->Resize();
  Line(inst->name + " extent " + FormatTwips(inst->width) + " " + FormatTwips(inst->height));
}

void Interpreter::Pump(const std::vector<std::string>& args) {
  if (args.size() != 2) return Error("pump: usage: pump MS");
  int ms = 0;
  if (!ParseCount(args[1], "pump", ms)) return;
  // Runs for the whole time even if events arrive, unless one of them calls Quit.
  loop_.Run(ms);
}

void Interpreter::Wait(const std::vector<std::string>& args) {
  if (args.size() != 2 && args.size() != 3) return Error("wait: usage: wait EVENT[|EVENT...] [MS]");
  const std::string& what = args[1];
  std::vector<std::pair<Instance*, DispId>> events;
  std::string_view rest = what;
  while (true) {
    const auto bar = rest.find('|');
    const std::string_view one = rest.substr(0, bar);
    std::string_view event = one;
    std::string_view instName;
    if (const auto us = event.find('_');
        us != std::string_view::npos && FindInstance(event.substr(0, us))) {
      instName = event.substr(0, us);
      event = event.substr(us + 1);
    }
    Instance* inst = LiveInstance(instName, "wait " + what);
    if (!inst) return;
    const FuncDesc* f = nullptr;
    if (inst->source)
      for (const auto& e : inst->source->funcs)
        if (platform::EqualsNoCase(e.name, event)) f = &e;
    if (!f)
      return Error("wait " + what + ": " + inst->name + " has no event " + std::string(event));
    events.emplace_back(inst, f->id);
    if (bar == std::string_view::npos) break;
    rest = rest.substr(bar + 1);
  }
  // Waits 10000 ms unless a third argument gives another time.
  int ms = 10000;
  if (args.size() == 3 && !ParseCount(args[2], "wait", ms)) return;

  // An event the call before raised (a refusal, say) has been printed already; it ends the
  // wait at once instead of being waited for in vain.
  const bool already = std::any_of(events.begin(), events.end(),
                                   [&](const auto& e) { return raised_.contains(e); });
  raised_.clear();
  if (already) return;
  waitEvents_ = std::move(events);
  waitHit_ = false;
  loop_.Run(ms);
  waitEvents_.clear();
  if (!waitHit_) {
    // A timeout marks the run as failed but prints `timeout` rather than an error line.
    failed_ = true;
    Line("timeout " + what);
  }
}

void Interpreter::Destroy(const std::vector<std::string>& args) {
  if (args.size() > 2) return Error("destroy: usage: destroy [INSTANCE]");
  if (Instance* inst = LiveInstance(args.size() == 2 ? args[1] : "", "destroy")) Destroy(*inst);
}

// Only marks the instance dead; it stays in instances_, so its name still resolves and its site
// stays valid.
void Interpreter::Destroy(Instance& inst) {
  // The site stays attached: the control's teardown may still raise events through it.
  inst.alive = false;
  // Moved out first, so control is already null while the release runs, and any site call made
  // during teardown sees the instance as destroyed.
  platform::Ref<platform::IControl> doomed = std::move(inst.control);
  doomed.reset();
  Line("destroyed " + inst.name);
}

void Interpreter::OnEvent(Instance& inst, DispId id, std::span<Variant> args) {
  // Looks the id up among the declared events only, so anything undeclared is reported as an error
  // and not printed as a call.
  const FuncDesc* f = FindFunc(inst.source, id, InvokeKind::Method);
  if (!f) {
    Error(inst.name + " raised event " + std::to_string(id) +
          ", which its class does not declare");
    return;
  }
  // Each argument as its declared type, read in place as FormatCall would show it: a big
  // message is not copied only to be shown.
  std::string text = inst.name + "_" + f->name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const VarType declared = i < f->params.size() ? f->params[i].type : VarType::Empty;
    Variant converted;
    // Each argument is converted to its declared parameter type only when the types differ and the
    // conversion succeeds; otherwise the raw value is shown. Deref reads a by-reference argument
    // in place.
    const bool convert = declared != VarType::Empty && declared != args[i].Type() &&
                         !Failed(platform::ChangeType(args[i].Deref(), declared, converted));
    const Variant& value = convert ? converted : args[i];
    text += (i ? ", " : "") + (brief_ ? BriefValue(value) : FormatValue(value));
  }
  Line(text + ")");
  const bool awaited = std::find(waitEvents_.begin(), waitEvents_.end(),
                                 std::pair<Instance*, DispId>(&inst, id)) != waitEvents_.end();
  // Only the first awaited event ends the loop; a repeat of it, or any other event, is recorded in
  // raised_, so a following wait for it returns at once.
  if (awaited && !waitHit_) {
    waitHit_ = true;
    loop_.Quit();
  } else {
    raised_.emplace(&inst, id);
  }
}

}  // namespace automate
