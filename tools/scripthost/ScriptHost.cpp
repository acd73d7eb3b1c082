// SPDX-License-Identifier: MIT
#include "tools/scripthost/ScriptHost.h"

#include <activscp.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "platform/win32/ComRef.h"
#include "tools/automate/WinEventLoop.h"

namespace scripthost {

namespace {

// Measures the UTF-8 size first and then converts into a string of exactly that size; a null
// pointer or a zero length gives "" without calling the system.
std::string Utf8(const wchar_t* s, std::size_t n) {
  if (!s || n == 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  return out;
}

std::string Utf8(const std::wstring& s) { return Utf8(s.data(), s.size()); }
// Takes the length from SysStringLen rather than a terminator, so embedded null characters in a
// BSTR are kept; a null BSTR gives "".
std::string Utf8(BSTR b) { return Utf8(b, b ? SysStringLen(b) : 0); }

// Prints the code as eight upper-case hex digits with a 0x prefix, e.g. E_FAIL becomes
// "0x80004005".
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

template <class T>
using Com = platform::win32::ComRef<T>;

// What the host's objects share while a script runs.
struct RunState {
  // The streams are held by reference and must outlive the run; the loop is what Run waits on, and
  // both Fail and Host.Quit stop it.
  RunState(std::ostream& o, std::ostream& e, std::wstring name)
      : out(o), err(e), scriptName(std::move(name)) {}
  std::ostream& out;
  std::ostream& err;
  std::wstring scriptName;
  automate::WinEventLoop loop;
  bool quit = false;     // Host.Quit was called
  bool failed = false;   // a script error was reported
  int exitCode = 0;
  // Copied from Options before the script starts; Host.Argument indexes it and Host.ArgumentCount
  // reports its size.
  std::vector<std::wstring> arguments;

  // Marks the run as failed and ends the message loop, so Run returns status 1 instead of waiting
  // for the timeout.
  void Fail() {
    failed = true;
    loop.Quit();
  }
};

// What Host.Quit returns to end the script's code at once.
constexpr HRESULT kQuitting = E_ABORT;

// A result code's system text, or "" when the system has none.
std::string SystemText(HRESULT code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its pointer in `text`; on
  // failure n is 0 and `text` stays null, which Utf8 and LocalFree both accept.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = Utf8(text, n);
  LocalFree(text);
  // System messages end with a line break; trimming it lets the text sit inside a one-line error
  // report.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}

// Reference counting for the host's small COM objects.
class RefCounted {
 protected:
  // Virtual so that `delete this` in Drop runs the derived class's destructor, e.g. EventBinder's,
  // which releases its engine reference.
  virtual ~RefCounted() = default;
  ULONG Add() { return ++refs_; }
  ULONG Drop() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1: whoever calls new owns the first reference and must Release it, as Run does for
  // the host, the site and each binder.
  std::atomic<ULONG> refs_{1};
};

// A dispatch interface that has no type information.
class PlainDispatch : public IDispatch {
 public:
  // Reporting zero type infos tells callers to resolve members by name through GetIDsOfNames.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
};

// The script's "Host": Echo, Quit, Argument, ArgumentCount, Environment.
class HostObject final : public PlainDispatch, RefCounted {
 public:
  explicit HostObject(RunState& state) : state_(state) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    // A name's dispatch id is its position here plus one, so Echo is 1 and Environment is 5,
    // matching the cases in Invoke.
    static const wchar_t* const kNames[] = {L"Echo", L"Quit", L"Argument", L"ArgumentCount",
                                            L"Environment"};
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      // Only the first name is a member; any further ones are parameter names, which get
      // DISPID_UNKNOWN and make the whole call fail while ids[0] is still filled.
      if (i > 0) {  // parameter names are not known
        hr = DISP_E_UNKNOWNNAME;
        continue;
      }
      for (DISPID k = 0; k < 5; ++k)
        if (lstrcmpiW(names[0], kNames[k]) == 0) ids[0] = k + 1;
      if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT*) override {
    const UINT n = params ? params->cArgs : 0;
    // Arguments come last first.
    auto arg = [&](UINT i, VARTYPE type, VARIANT& out) {
      VariantInit(&out);
      // DISPPARAMS stores arguments in reverse, so the i-th as written is at n-1-i: with three
      // arguments, argument 0 is rgvarg[2]; each is coerced to the wanted type.
      return VariantChangeType(&out, &params->rgvarg[n - 1 - i], 0, type);
    };
    switch (id) {
      case 1: {  // Echo ARG...: the arguments as text, separated by blanks, on one line
        std::string line;
        for (UINT i = 0; i < n; ++i) {
          VARIANT v;
          const HRESULT hr = arg(i, VT_BSTR, v);
          if (FAILED(hr)) return hr;
          if (i) line += ' ';
          // For Host.Echo 1, "a", True, each value is converted to text and joined with blanks,
          // giving one line "1 a" followed by the engine's text for True.
          line += Utf8(V_BSTR(&v));
          VariantClear(&v);
        }
        state_.out << line << '\n';
        // Flushed at once so Echo output appears in order with error reports and in time when the
        // process is killed.
        state_.out.flush();
        return S_OK;
      }
      case 2: {  // Quit [CODE]
        int code = 0;
        if (n > 0) {
          VARIANT v;
          const HRESULT hr = arg(0, VT_I4, v);
          if (FAILED(hr)) return hr;
          code = V_I4(&v);
        }
        state_.quit = true;
        state_.exitCode = code;
        state_.loop.Quit();
        // Failing the call stops the script where it is; the site knows it is no error.
        return kQuitting;
      }
      case 3: {  // Argument(I): the I-th argument after the script's name, from 0
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT v;
        const HRESULT hr = arg(0, VT_I4, v);
        if (FAILED(hr)) return hr;
        // Negative or too large indexes fail: with two arguments, Host.Argument(2) returns
        // DISP_E_BADINDEX.
        if (V_I4(&v) < 0 || static_cast<std::size_t>(V_I4(&v)) >= state_.arguments.size())
          return DISP_E_BADINDEX;
        const std::wstring& a = state_.arguments[static_cast<std::size_t>(V_I4(&v))];
        return Return(result, SysAllocStringLen(a.data(), static_cast<UINT>(a.size())));
      }
      case 4:  // ArgumentCount
        // Ignores any arguments; a null result slot, as for a call used as a statement, still
        // succeeds.
        if (result) {
          VariantInit(result);
          V_VT(result) = VT_I4;
          V_I4(result) = static_cast<LONG>(state_.arguments.size());
        }
        return S_OK;
      case 5: {  // Environment(NAME): the variable's value, "" when it is not set
        if (n != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT v;
        const HRESULT hr = arg(0, VT_BSTR, v);
        if (FAILED(hr)) return hr;
        // The first call returns the size including the terminator, or 0 when the variable is not
        // set; the second returns the length without it, so "ab" gives size 3, got 2, and resize
        // drops the terminator.
        const DWORD size = GetEnvironmentVariableW(V_BSTR(&v), nullptr, 0);
        std::wstring value(size, L'\0');
        const DWORD got = size ? GetEnvironmentVariableW(V_BSTR(&v), value.data(), size) : 0;
        VariantClear(&v);
        value.resize(got);
        return Return(result, SysAllocStringLen(value.data(), static_cast<UINT>(value.size())));
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  // Takes ownership of `text`: it is freed when the caller wants no result and otherwise moved
  // into the result; a null string means SysAllocStringLen ran out of memory.
  static HRESULT Return(VARIANT* result, BSTR text) {
    if (!text) return E_OUTOFMEMORY;
    if (!result) {
      SysFreeString(text);
      return S_OK;
    }
    VariantInit(result);
    V_VT(result) = VT_BSTR;
    V_BSTR(result) = text;
    return S_OK;
  }
  RunState& state_;
};

// The engine's site: hands out the named objects and reports script errors.
class Site final : public IActiveScriptSite, RefCounted {
 public:
  // Gets its own copy of the name-to-object map; the engine asks for objects by name through
  // GetItemInfo.
  Site(RunState& state, std::map<std::wstring, IDispatch*> items)
      : state_(state), items_(std::move(items)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IActiveScriptSite) return E_NOINTERFACE;
    *out = static_cast<IActiveScriptSite*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetLCID(LCID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** unknown,
                                        ITypeInfo** info) override {
    if (unknown) *unknown = nullptr;
    if (info) *info = nullptr;
    IDispatch* item = nullptr;
    // Matches without regard to case and does not stop at the first hit, so among names that
    // differ only in case the last in map order wins.
    for (const auto& [n, d] : items_)
      if (lstrcmpiW(n.c_str(), name) == 0) item = d;
    if (!item) return TYPE_E_ELEMENTNOTFOUND;
    if ((mask & SCRIPTINFO_IUNKNOWN) && unknown) {
      *unknown = item;
      item->AddRef();
    }
    // Type information comes only from objects that implement IProvideClassInfo; for the rest,
    // HostObject included, *info stays null while the call still succeeds.
    if ((mask & SCRIPTINFO_ITYPEINFO) && info) {
      Com<IProvideClassInfo> provide;
      if (SUCCEEDED(item->QueryInterface(IID_IProvideClassInfo, provide.outVoid())))
        provide->GetClassInfo(info);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnStateChange(SCRIPTSTATE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnScriptError(IActiveScriptError* error) override {
    EXCEPINFO e{};
    error->GetExceptionInfo(&e);
    // Some engines leave the description empty until this callback fills it.
    if (e.pfnDeferredFillIn) e.pfnDeferredFillIn(&e);
    if (state_.quit) {  // the failure Host.Quit returned to stop the script
      SysFreeString(e.bstrSource);
      SysFreeString(e.bstrDescription);
      SysFreeString(e.bstrHelpFile);
      return S_OK;
    }
    DWORD context = 0;
    ULONG line = 0;
    LONG column = 0;
    error->GetSourcePosition(&context, &line, &column);
    // Prefers the SCODE and falls back to the 16-bit wCode when the engine set only that.
    const HRESULT code = e.scode ? e.scode : static_cast<HRESULT>(e.wCode);
    std::string text = Utf8(e.bstrDescription);
    // E_FAIL's system text says nothing useful, so a bare E_FAIL falls through to the word
    // "error".
    if (text.empty() && code != E_FAIL) text = SystemText(code);
    if (text.empty()) text = "error";
    // Positions are zero-based, hence the +1: an error at the first line, column index 4 prints as
    // "NAME(1, 5): ...".
    state_.err << Utf8(state_.scriptName) << "(" << line + 1 << ", " << column + 1
               << "): " << text;
    if (e.bstrSource) state_.err << " [" << Utf8(e.bstrSource) << "]";
    state_.err << " (" << Hex(code) << ")\n";
    BSTR source = nullptr;
    if (SUCCEEDED(error->GetSourceLineText(&source)) && source)
      state_.err << "  " << Utf8(source) << '\n';
    SysFreeString(source);
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    state_.err.flush();
    // Every reported script error ends the run with status 1, even if the engine would continue.
    state_.Fail();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnEnterScript() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnLeaveScript() override { return S_OK; }

 private:
  RunState& state_;
  std::map<std::wstring, IDispatch*> items_;  // the references belong to the host
};

// Takes one named object's events and calls the script's Sub NAME_EVENT with the same
// arguments (by-reference ones stay references: the Sub may change them).
class EventBinder final : public PlainDispatch, RefCounted {
 public:
  // Keeps a reference to the engine so it can look up Subs on each event; Detach gives it up.
  EventBinder(RunState& state, IActiveScript* script, std::wstring item, const IID& source,
              std::map<DISPID, std::wstring> events)
      : state_(state), item_(std::move(item)), source_(source), events_(std::move(events)) {
    script_ = script;
    script_->AddRef();
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Also answers to the event interface's IID, since a connection point asks the sink for that
    // interface before calling Invoke on it.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != source_) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    const auto it = events_.find(id);
    // Events the class did not list, events after a script error and events after Detach are all
    // ignored with S_OK, so the source sees no failure.
    if (it == events_.end() || state_.failed || !script_) return S_OK;
    Com<IDispatch> global;
    // The global dispatch exposes the script's top-level Subs by name.
    if (FAILED(script_->GetScriptDispatch(nullptr, global.out()))) return S_OK;
    // The handler name is the item's name, an underscore and the event name, e.g. an item Timer1
    // raising Tick calls Timer1_Tick.
    std::wstring sub = item_ + L"_" + it->second;
    LPOLESTR names[] = {sub.data()};
    DISPID handler = DISPID_UNKNOWN;
    // An event the script has no Sub for is left alone.
    if (FAILED(global->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &handler)))
      return S_OK;
    // A by-reference argument goes to the script as a reference to a Variant holding its
    // value (the form script variables have; the engine writes through no other), and what
    // the Sub left there goes back into the caller's variable, in the caller's type.
    const UINT n = params ? params->cArgs : 0;
    std::vector<VARIANT> values(n);
    std::vector<VARIANTARG> args(n);
    for (UINT i = 0; i < n; ++i) {
      VARIANTARG& in = params->rgvarg[i];
      VariantInit(&values[i]);
      VariantInit(&args[i]);
      // A VT_BYREF|VT_VARIANT argument already has the form the engine writes through, so it is
      // passed unchanged like by-value ones.
      const bool byRef = (V_VT(&in) & VT_BYREF) && (V_VT(&in) & ~VT_BYREF) != VT_VARIANT;
      // VariantCopyInd copies the value the reference points to; if that copy fails, the argument
      // goes through as it came.
      if (byRef && SUCCEEDED(VariantCopyInd(&values[i], &in))) {
        V_VT(&args[i]) = VT_BYREF | VT_VARIANT;
        V_VARIANTREF(&args[i]) = &values[i];
      } else {
        args[i] = in;  // passed as it came, not owned here
      }
    }
    DISPPARAMS call{args.data(), nullptr, n, 0};
    EXCEPINFO e{};
    UINT argError = 0;
    // The extra reference keeps this binder alive while the Sub runs, even if the Sub's code
    // causes the last other reference to be dropped.
    AddRef();
    const HRESULT hr = global->Invoke(handler, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                      &call, nullptr, &e, &argError);
    for (UINT i = 0; i < n; ++i) {
      // Only arguments still wrapped by this binder are written back; pass-through ones are
      // skipped and own nothing here.
      if (V_VT(&args[i]) != (VT_BYREF | VT_VARIANT) || V_VARIANTREF(&args[i]) != &values[i])
        continue;
      VARIANTARG& in = params->rgvarg[i];
      VARIANT back;
      VariantInit(&back);
      // The Sub may have changed the Variant's type, e.g. assigned text to a Long, so the value is
      // converted back to the caller's type and skipped if it will not convert.
      if (SUCCEEDED(VariantChangeType(&back, &values[i], 0, V_VT(&in) & ~VT_BYREF))) {
        switch (V_VT(&in) & ~VT_BYREF) {
          case VT_BSTR:
            // The caller's old string is freed and the new one handed over, so the caller's
            // variable ends up owning exactly one string.
            SysFreeString(*V_BSTRREF(&in));
            *V_BSTRREF(&in) = V_BSTR(&back);
            V_VT(&back) = VT_EMPTY;  // handed over
            break;
          case VT_I2: *V_I2REF(&in) = V_I2(&back); break;
          case VT_I4: *V_I4REF(&in) = V_I4(&back); break;
          case VT_R4: *V_R4REF(&in) = V_R4(&back); break;
          case VT_R8: *V_R8REF(&in) = V_R8(&back); break;
          case VT_BOOL: *V_BOOLREF(&in) = V_BOOL(&back); break;
          // Other by-reference types are left as the caller had them.
          default: break;
        }
      }
      VariantClear(&back);
      VariantClear(&values[i]);
    }
    // A failure the engine did not report to the site is reported here.
    if (FAILED(hr) && !state_.failed && !state_.quit) {
      if (e.pfnDeferredFillIn) e.pfnDeferredFillIn(&e);
      // DISP_E_EXCEPTION only says an exception happened; the SCODE in EXCEPINFO, when set, is the
      // real code.
      const HRESULT code = hr == DISP_E_EXCEPTION && e.scode ? e.scode : hr;
      state_.err << Utf8(state_.scriptName) << ": " << Utf8(sub) << ": "
                 << (e.bstrDescription ? Utf8(e.bstrDescription) : std::string("failed"))
                 << " (" << Hex(code) << ")\n";
      state_.Fail();
    }
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    Release();
    // The event source always gets success; failures are reported through err and end the run
    // instead.
    return S_OK;
  }
  // Breaks the binder's link to the engine; Run calls this before dropping its own reference so
  // the engine is not held by binders after the run.
  void Detach() {
    if (script_) script_->Release();
    script_ = nullptr;
  }

 private:
  ~EventBinder() override { Detach(); }
  RunState& state_;
  IActiveScript* script_ = nullptr;
  std::wstring item_;
  IID source_;
  std::map<DISPID, std::wstring> events_;
};

// The default event interface of an object's class and its events by dispatch id.
bool FindEvents(IDispatch* object, IID& iid, std::map<DISPID, std::wstring>& events) {
  Com<IProvideClassInfo> provide;
  Com<ITypeInfo> coclass;
  if (FAILED(object->QueryInterface(IID_IProvideClassInfo, provide.outVoid())) ||
      FAILED(provide->GetClassInfo(coclass.out())))
    return false;
  TYPEATTR* attr = nullptr;
  if (FAILED(coclass->GetTypeAttr(&attr))) return false;
  const WORD impls = attr->cImplTypes;
  coclass->ReleaseTypeAttr(attr);
  Com<ITypeInfo> source;
  for (UINT i = 0; i < impls; ++i) {
    INT flags = 0;
    HREFTYPE href;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags)) || !(flags & IMPLTYPEFLAG_FSOURCE) ||
        FAILED(coclass->GetRefTypeOfImplType(i, &href)))
      continue;
    // The first source interface is taken, and a later one replaces it only if marked default, so
    // a default source wins and otherwise the first listed is used.
    if (source && !(flags & IMPLTYPEFLAG_FDEFAULT)) continue;
    coclass->GetRefTypeInfo(href, source.out());
  }
  if (!source || FAILED(source->GetTypeAttr(&attr))) return false;
  iid = attr->guid;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(source->GetFuncDesc(i, &f))) continue;
    BSTR name = nullptr;
    if (SUCCEEDED(source->GetDocumentation(f->memid, &name, nullptr, nullptr, nullptr)))
      events[f->memid] = std::wstring(name, SysStringLen(name));
    SysFreeString(name);
    source->ReleaseFuncDesc(f);
  }
  source->ReleaseTypeAttr(attr);
  return true;
}

// Whether the engine connected to the point itself (Windows' engines may, Wine's does not).
bool HasConnections(IConnectionPoint* point) {
  Com<IEnumConnections> connections;
  if (FAILED(point->EnumConnections(connections.out())) || !connections) return false;
  CONNECTDATA data{};
  ULONG got = 0;
  // Only the first connection matters; the pointer Next returns carries a reference, which is
  // released.
  if (connections->Next(1, &data, &got) != S_OK || got == 0) return false;
  if (data.pUnk) data.pUnk->Release();
  return true;
}

// One sink Run connected itself; Run unadvises and releases it after the script ends.
struct Connection {
  IConnectionPoint* point = nullptr;  // one reference
  DWORD cookie = 0;
  // Holds the binder's initial reference from new.
  EventBinder* binder = nullptr;
};

}  // namespace

void ScriptHost::AddObject(std::wstring name, IDispatch* object) {
  // The host keeps its own reference, so the caller may release theirs; Run releases it along with
  // the objects it creates.
  object->AddRef();
  items_.push_back(Item{std::move(name), object});
}

int ScriptHost::Run(const Options& options) {
  RunState state(out_, err_, options.scriptName);
  state.arguments = options.arguments;
  // Releases every item, including those from AddObject, and empties the list, so objects must be
  // added again before another Run.
  auto release = [this] {
    for (auto& item : items_) item.object->Release();
    items_.clear();
  };
  const std::string script = Utf8(options.scriptName);
  for (const auto& [name, progId] : options.objects) {
    CLSID clsid;
    IDispatch* object = nullptr;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(&object));
    if (FAILED(hr)) {
      err_ << "mirvo-script: cannot create " << Utf8(name) << " as " << Utf8(progId) << " ("
           << Hex(hr) << ")\n";
      // One object that cannot be created ends the run before any engine starts, releasing those
      // already made.
      release();
      return 1;
    }
    items_.push_back(Item{name, object});
  }

  CLSID engineClass;
  Com<IActiveScript> engine;
  Com<IActiveScriptParse> parse;
  HRESULT hr = CLSIDFromProgID(options.language.c_str(), &engineClass);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(engineClass, nullptr, CLSCTX_INPROC_SERVER, IID_IActiveScript,
                          engine.outVoid());
  // The parse interface is needed to load the script text; an engine without it is treated as
  // missing.
  if (SUCCEEDED(hr)) hr = engine->QueryInterface(__uuidof(IActiveScriptParse), parse.outVoid());
  if (FAILED(hr)) {
    err_ << "mirvo-script: no " << Utf8(options.language) << " engine (" << Hex(hr) << ")\n";
    release();
    return 1;
  }

  // Created with one reference that Run keeps until the end; the site and the engine get others
  // through the map and GetItemInfo.
  HostObject* host = new HostObject(state);
  std::map<std::wstring, IDispatch*> named{{L"Host", host}};
  // A name given twice keeps the later object, and an item named Host replaces the host object in
  // this map.
  for (const auto& item : items_) named[item.name] = item.object;
  // The site copies the map and holds raw pointers; they stay valid because Run releases the
  // objects only after closing the engine.
  Site* site = new Site(state, named);
  std::vector<Connection> connections;
  int status = 1;
  // Runs once; each break jumps to the shared cleanup below with hr holding the failed step's
  // code.
  do {
    if (FAILED(hr = parse->InitNew()) || FAILED(hr = engine->SetScriptSite(site))) break;
    // Host is added as visible only, not as a source, so the engine never tries to bind events for
    // it.
    if (FAILED(hr = engine->AddNamedItem(L"Host", SCRIPTITEM_ISVISIBLE))) break;
    for (const auto& item : items_)
      if (FAILED(hr = engine->AddNamedItem(item.name.c_str(),
                                           SCRIPTITEM_ISVISIBLE | SCRIPTITEM_ISSOURCE)))
        break;
    if (FAILED(hr)) break;
    // Connected before the script's code runs, so that what its first statements raise
    // already reaches its Subs.
    if (FAILED(hr = engine->SetScriptState(SCRIPTSTATE_CONNECTED))) break;
    for (const auto& item : items_) {
      IID source;
      std::map<DISPID, std::wstring> events;
      Com<IConnectionPointContainer> container;
      Com<IConnectionPoint> point;
      if (!FindEvents(item.object, source, events) ||
          FAILED(item.object->QueryInterface(IID_IConnectionPointContainer,
                                             container.outVoid())) ||
          FAILED(container->FindConnectionPoint(source, point.out())) ||
          HasConnections(point.get()))
        continue;
      Connection c;
      c.binder = new EventBinder(state, engine.get(), item.name, source, std::move(events));
      if (FAILED(point->Advise(c.binder, &c.cookie))) {
        // The binder's engine reference is dropped before its last reference, leaving nothing held
        // when it is deleted.
        c.binder->Detach();
        c.binder->Release();
        continue;
      }
      c.point = point.get();
      // The Com wrapper releases its reference when this iteration ends, so the Connection takes
      // one of its own.
      c.point->AddRef();
      connections.push_back(c);
    }
    EXCEPINFO e{};
    // With the engine already connected, the script's top-level code runs during this call, and
    // Host.Quit or an error may happen before it returns.
    hr = parse->ParseScriptText(options.code.c_str(), nullptr, nullptr, nullptr, 0, 0,
                                SCRIPTTEXT_ISVISIBLE, nullptr, &e);
    SysFreeString(e.bstrSource);
    SysFreeString(e.bstrDescription);
    SysFreeString(e.bstrHelpFile);
    // Errors the site already reported, and the failure Host.Quit returns, are not reported again
    // here.
    if (FAILED(hr) && !state.failed && !state.quit) {
      err_ << script << ": the script failed (" << Hex(hr) << ")\n";
      state.failed = true;
    }
    // Only then do events need the message loop; it returns on Host.Quit, on a reported error or
    // when the time runs out.
    if (!state.quit && !state.failed) state.loop.Run(options.timeoutMs);
    if (state.failed) {
      status = 1;
    } else if (state.quit) {
      status = state.exitCode;
    } else {
      err_ << script << ": no Host.Quit within " << options.timeoutMs / 1000.0 << " s\n";
      status = kTimedOut;
    }
  } while (false);
  // Reports a failed setup step: the status is still 1 and neither the script nor Host.Quit
  // produced an outcome.
  if (FAILED(hr) && !state.failed && status == 1 && !state.quit)
    err_ << script << ": the engine refused the script (" << Hex(hr) << ")\n";

  for (auto& c : connections) {
    // Connections are undone before the engine closes, so no event reaches a binder whose engine
    // is gone.
    c.point->Unadvise(c.cookie);
    c.point->Release();
    c.binder->Detach();
    c.binder->Release();
  }
  connections.clear();
  // Close makes the engine release the site and the named objects it obtained, before the
  // references below are dropped.
  engine->Close();
  engine.reset();
  parse.reset();
  site->Release();
  host->Release();
  // The items go last, after the engine and the sinks that could still call them.
  release();
  err_.flush();
  out_.flush();
  return status;
}

}  // namespace scripthost
