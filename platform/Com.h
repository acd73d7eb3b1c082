// SPDX-License-Identifier: MIT
// The small component framework that hosts automation controls: result codes, identifiers,
// reference counting, dispatch, events, sites and property bags. Everything here is plain
// C++ so that a control and its host can live in different shared objects.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Variant;

// Result of every call across a component boundary; negative values are failures.
using HResult = std::int32_t;

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_FAIL = static_cast<HResult>(0x80004005u);
inline constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057u);
inline constexpr HResult E_POINTER = static_cast<HResult>(0x80004003u);
inline constexpr HResult E_NOINTERFACE = static_cast<HResult>(0x80004002u);
inline constexpr HResult E_OUTOFMEMORY = static_cast<HResult>(0x8007000Eu);
inline constexpr HResult DISP_E_MEMBERNOTFOUND = static_cast<HResult>(0x80020003u);
inline constexpr HResult DISP_E_PARAMNOTFOUND = static_cast<HResult>(0x80020004u);
inline constexpr HResult DISP_E_TYPEMISMATCH = static_cast<HResult>(0x80020005u);
inline constexpr HResult DISP_E_UNKNOWNNAME = static_cast<HResult>(0x80020006u);
inline constexpr HResult DISP_E_OVERFLOW = static_cast<HResult>(0x8002000Au);
inline constexpr HResult DISP_E_BADPARAMCOUNT = static_cast<HResult>(0x8002000Eu);
inline constexpr HResult DISP_E_PARAMNOTOPTIONAL = static_cast<HResult>(0x8002000Fu);
inline constexpr HResult CLASS_E_CLASSNOTAVAILABLE = static_cast<HResult>(0x80040111u);
inline constexpr HResult CLASS_E_NOAGGREGATION = static_cast<HResult>(0x80040110u);
inline constexpr HResult REGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154u);
inline constexpr HResult CO_E_DLLNOTFOUND = static_cast<HResult>(0x800401F8u);
inline constexpr HResult CO_E_ERRORINDLL = static_cast<HResult>(0x800401F9u);
inline constexpr HResult SELFREG_E_CLASS = static_cast<HResult>(0x80040201u);
inline constexpr HResult SELFREG_E_TYPELIB = static_cast<HResult>(0x80040200u);

[[nodiscard]] constexpr bool Succeeded(HResult hr) { return hr >= 0; }
[[nodiscard]] constexpr bool Failed(HResult hr) { return hr < 0; }

// A readable name for a result code ("DISP_E_TYPEMISMATCH (0x80020005)").
[[nodiscard]] std::string DescribeResult(HResult hr);

// A 128-bit identifier, written in registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;

  [[nodiscard]] std::string ToString() const;
  // Accepts the registry form, braces required; nullopt for anything else.
  [[nodiscard]] static std::optional<Guid> Parse(std::string_view text);
  // The 16 bytes in the in-memory (little-endian fields) layout.
  [[nodiscard]] std::array<std::uint8_t, 16> Bytes() const;
};

using DispId = std::int32_t;

inline constexpr DispId DISPID_ABOUTBOX = -552;
inline constexpr DispId DISPID_UNKNOWN = -1;

enum class InvokeKind : std::uint8_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

// Intrusive reference counting. An object is destroyed when its last reference goes.
class IUnknown {
 public:
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// Late-bound calls by dispatch identifier. Arguments are in declaration order (not reversed);
// trailing optional arguments may be left out. `result` may be null when the caller wants none.
class IDispatch : public IUnknown {
 public:
  [[nodiscard]] virtual HResult GetIDsOfNames(std::string_view name, DispId& id) = 0;
  [[nodiscard]] virtual HResult Invoke(DispId id, InvokeKind kind, std::span<Variant> args,
                                       Variant* result) = 0;
};

// Reads and writes a control's saved settings by name.
class IPropertyBag {
 public:
  // Fills `value` with the saved value of `name`, or with `defaultValue` when none is saved.
  virtual HResult Read(std::string_view name, Variant& value, const Variant& defaultValue) = 0;
  // Saves `value` under `name`; the bag may leave out a value equal to `defaultValue`.
  virtual HResult Write(std::string_view name, const Variant& value,
                        const Variant& defaultValue) = 0;

 protected:
  ~IPropertyBag() = default;
};

// What a control may ask of the container that holds it.
class ISite {
 public:
  // The named property changed (the host marks its saved window as modified).
  virtual void OnPropertyChanged(std::string_view name) = 0;
  // Sets the control's own width or height in twips. The host raises the control's resize
  // notification when, and only when, the size actually changes.
  virtual void SetWidth(float twips) = 0;
  virtual void SetHeight(float twips) = 0;
  // Raises event `id` of the control's event interface to the host, synchronously. Each
  // argument is a reference to a variable of the raising code.
  virtual void RaiseEvent(DispId id, std::span<Variant> args) = 0;
  // Sets the application's help file name.
  virtual void SetHelpFile(std::string_view path) = 0;

 protected:
  ~ISite() = default;
};

// A control as its container sees it: dispatch plus the hosting events.
class IControl : public IDispatch {
 public:
  // Gives the control its site; the site outlives every call the control makes on it.
  // Null detaches it.
  virtual void SetSite(ISite* site) = 0;
  // First placement: no saved state.
  virtual void InitNew() = 0;
  // Restored from saved state.
  virtual void Load(IPropertyBag& bag) = 0;
  // The host saves the window holding the control.
  virtual void Save(IPropertyBag& bag) = 0;
  // The control's size changed.
  virtual void Resize() = 0;
};

// Creates instances of one class.
class IClassFactory : public IUnknown {
 public:
  [[nodiscard]] virtual HResult CreateInstance(IControl*& control) = 0;
  [[nodiscard]] virtual HResult LockServer(bool lock) = 0;
};

// Holds one reference and releases it when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns.
  static Ref Adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  explicit Ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// Counts live objects and server locks of one library, for DllCanUnloadNow.
class ModuleLock {
 public:
  void Add() { count_.fetch_add(1); }
  void Remove() { count_.fetch_sub(1); }
  [[nodiscard]] bool Idle() const { return count_.load() == 0; }

 private:
  std::atomic<long> count_{0};
};

}  // namespace platform
