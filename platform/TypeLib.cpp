// SPDX-License-Identifier: MIT
#include "platform/TypeLib.h"

#include "platform/Text.h"

#include <algorithm>

namespace platform {

namespace {

// Resource layout, all integers little-endian, strings as u32 length + bytes:
//   "TLB1" u32(formatVersion)
//   library: str name, guid, u16 major, u16 minor, str help, str helpFile, u32 flags,
//            u32 n + n × str import, u32 n + n × type
//   type:    u8 kind, str name, guid, u32 flags, str help, u32 n + n × func,
//            str defaultInterface, str defaultSource, u32 n + n × member
//   func:    str name, i32 id, u8 kind, u32 n + n × param, u8 result
//   param:   str name, u8 type, u8 bits (1 byRef, 2 optional)
//   member:  str name, i32 value, str help
// A guid is its 16 bytes in Guid::Bytes order.
constexpr std::string_view kMagic = "TLB1";
// ParseTypeLib accepts only this exact version, so a change to the layout above needs a new
// number, and resources carrying another number are rejected rather than misread.
constexpr std::uint32_t kFormatVersion = 1;

// Smallest encoded size of each repeated element, to bound counts by the bytes left.
constexpr std::size_t kMinString = 4;
// A parameter with an empty name: 4 length bytes, then the type byte and the bits byte, 6 in all.
constexpr std::size_t kMinParam = kMinString + 2;
// A function with an empty name and no parameters: name length, id, kind, parameter count and
// result, 4 + 4 + 1 + 4 + 1 = 14 bytes.
constexpr std::size_t kMinFunc = kMinString + 4 + 1 + 4 + 1;
constexpr std::size_t kMinMember = kMinString + 4 + kMinString;
// A type with empty strings and no functions or members: 1 + 4 + 16 + 4 + 4 + 4 + 8 + 4 = 45
// bytes.
constexpr std::size_t kMinType = 1 + kMinString + 16 + 4 + kMinString + 4 + 2 * kMinString + 4;

constexpr std::uint8_t kParamByRef = 1;
constexpr std::uint8_t kParamOptional = 2;

// Appends fields to one growing string and cannot fail; the order of calls in the Write functions
// is the format, and the Read functions must mirror it step by step.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void Id(const Guid& g) {
    for (std::uint8_t b : g.Bytes()) U8(b);
  }
  void Raw(std::string_view s) { out_.append(s); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads fields from the front of a view it does not own, so the bytes must outlive it. Each read
// returns false when too few bytes are left, and callers stop at the first false.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  [[nodiscard]] std::size_t Left() const { return in_.size() - pos_; }
  [[nodiscard]] bool AtEnd() const { return pos_ == in_.size(); }

  [[nodiscard]] bool U8(std::uint8_t& v) {
    if (Left() < 1) return false;
    v = static_cast<std::uint8_t>(in_[pos_++]);
    return true;
  }
  [[nodiscard]] bool U16(std::uint16_t& v) {
    if (Left() < 2) return false;
    v = 0;
    for (int i = 0; i < 2; ++i) v |= static_cast<std::uint16_t>(Byte(pos_ + i) << (8 * i));
    pos_ += 2;
    return true;
  }
  [[nodiscard]] bool U32(std::uint32_t& v) {
    if (Left() < 4) return false;
    v = 0;
    // Each byte is widened to 32 bits before shifting, so a byte of 0x80 or more moved left by 24
    // does not overflow int; bytes 78 56 34 12 give 0x12345678.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte(pos_ + i)) << (8 * i);
    pos_ += 4;
    return true;
  }
  [[nodiscard]] bool I32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!U32(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  [[nodiscard]] bool Str(std::string& s) {
    std::uint32_t n = 0;
    if (!U32(n) || n > Left()) return false;
    s.assign(in_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool Id(Guid& g) {
    if (Left() < 16) return false;
    std::uint8_t b[16];
    for (auto& x : b) x = Byte(pos_++);
    // data1, data2 and data3 are decoded little-endian and data4 taken as stored; this has to
    // match the order Writer::Id gets from Guid::Bytes for a library to parse back equal.
    g.data1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
              static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    g.data2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
    g.data3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
    std::copy(b + 8, b + 16, g.data4.begin());
    return true;
  }
  [[nodiscard]] bool Raw(std::string_view expected) {
    // substr stops at the end of the input, so a short input compares unequal and fails instead of
    // reading past it.
    if (in_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  // A count of elements each at least `minSize` bytes long that fit in what is left.
  [[nodiscard]] bool Count(std::size_t minSize, std::uint32_t& n) {
    // Dividing bounds the count before any vector is resized: with 100 bytes left and functions of
    // at least 14 bytes, a count above 7 fails, so a corrupt count cannot cause a huge allocation.
    return U32(n) && n <= Left() / minSize;
  }

 private:
  std::uint8_t Byte(std::size_t i) const { return static_cast<std::uint8_t>(in_[i]); }
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Accepts every byte from 0 up to Missing's value; anything larger fails the parse.
bool ValidVarType(std::uint8_t v) { return v <= static_cast<std::uint8_t>(VarType::Missing); }

// Any byte other than these three kinds fails the parse.
bool ValidInvokeKind(std::uint8_t v) {
  return v == static_cast<std::uint8_t>(InvokeKind::Method) ||
         v == static_cast<std::uint8_t>(InvokeKind::PropertyGet) ||
         v == static_cast<std::uint8_t>(InvokeKind::PropertyPut);
}

bool ValidTypeKind(std::uint8_t v) { return v <= static_cast<std::uint8_t>(TypeKind::Enum); }

void WriteFunc(Writer& w, const FuncDesc& f) {
  w.Str(f.name);
  w.I32(f.id);
  w.U8(static_cast<std::uint8_t>(f.kind));
  w.U32(static_cast<std::uint32_t>(f.params.size()));
  for (const ParamDesc& p : f.params) {
    w.Str(p.name);
    w.U8(static_cast<std::uint8_t>(p.type));
    w.U8(
        static_cast<std::uint8_t>((p.byRef ? kParamByRef : 0) | (p.optional ? kParamOptional : 0)));
  }
  w.U8(static_cast<std::uint8_t>(f.result));
}

bool ReadFunc(Reader& r, FuncDesc& f) {
  std::uint8_t kind = 0;
  std::uint32_t n = 0;
  if (!r.Str(f.name) || !r.I32(f.id) || !r.U8(kind) || !ValidInvokeKind(kind) ||
      !r.Count(kMinParam, n))
    return false;
  f.kind = static_cast<InvokeKind>(kind);
  f.params.resize(n);
  for (ParamDesc& p : f.params) {
    std::uint8_t type = 0, bits = 0;
    // A bits byte with anything beyond those two flags fails, since WriteFunc never sets other
    // bits.
    if (!r.Str(p.name) || !r.U8(type) || !ValidVarType(type) || !r.U8(bits) ||
        (bits & ~(kParamByRef | kParamOptional)) != 0)
      return false;
    p.type = static_cast<VarType>(type);
    p.byRef = (bits & kParamByRef) != 0;
    p.optional = (bits & kParamOptional) != 0;
  }
  std::uint8_t result = 0;
  if (!r.U8(result) || !ValidVarType(result)) return false;
  f.result = static_cast<VarType>(result);
  return true;
}

// Every field is written whatever the kind, so an interface still carries empty default names and
// a member count of 0; ReadType reads the same fields in the same order.
void WriteType(Writer& w, const TypeDesc& t) {
  w.U8(static_cast<std::uint8_t>(t.kind));
  w.Str(t.name);
  w.Id(t.guid);
  w.U32(t.flags);
  w.Str(t.helpString);
  w.U32(static_cast<std::uint32_t>(t.funcs.size()));
  for (const FuncDesc& f : t.funcs) WriteFunc(w, f);
  w.Str(t.defaultInterface);
  w.Str(t.defaultSource);
  w.U32(static_cast<std::uint32_t>(t.members.size()));
  for (const EnumMember& m : t.members) {
    w.Str(m.name);
    w.I32(m.value);
    w.Str(m.helpString);
  }
}

// Fills t in place; on a false return t is partly filled, and ParseTypeLib throws the whole
// library away.
bool ReadType(Reader& r, TypeDesc& t) {
  std::uint8_t kind = 0;
  std::uint32_t n = 0;
  if (!r.U8(kind) || !ValidTypeKind(kind) || !r.Str(t.name) || !r.Id(t.guid) ||
      !r.U32(t.flags) || !r.Str(t.helpString) || !r.Count(kMinFunc, n))
    return false;
  t.kind = static_cast<TypeKind>(kind);
  t.funcs.resize(n);
  for (FuncDesc& f : t.funcs)
    if (!ReadFunc(r, f)) return false;
  if (!r.Str(t.defaultInterface) || !r.Str(t.defaultSource) || !r.Count(kMinMember, n))
    return false;
  t.members.resize(n);
  for (EnumMember& m : t.members)
    if (!r.Str(m.name) || !r.I32(m.value) || !r.Str(m.helpString)) return false;
  return true;
}

}  // namespace

// Matches on identifier and kind together, so a get and a put with the same identifier are told
// apart; the first match in declaration order wins, found by a linear scan.
const FuncDesc* TypeDesc::FindFunc(DispId id, InvokeKind k) const {
  for (const FuncDesc& f : funcs)
    if (f.id == id && f.kind == k) return &f;
  return nullptr;
}

// Returns the identifier of the first function whose name matches, so entries sharing a name yield
// the first one's identifier.
std::optional<DispId> TypeDesc::FindId(std::string_view n) const {
  for (const FuncDesc& f : funcs)
    if (EqualsNoCase(f.name, n)) return f.id;
  return std::nullopt;
}

const TypeDesc* TypeLibDesc::FindType(std::string_view n) const {
  for (const TypeDesc& t : types)
    if (EqualsNoCase(t.name, n)) return &t;
  return nullptr;
}

const TypeDesc* TypeLibDesc::FindType(const Guid& g) const {
  for (const TypeDesc& t : types)
    if (t.guid == g) return &t;
  return nullptr;
}

std::string SerializeTypeLib(const TypeLibDesc& lib) {
  Writer w;
  w.Raw(kMagic);
  w.U32(kFormatVersion);
  w.Str(lib.name);
  w.Id(lib.guid);
  w.U16(lib.majorVersion);
  w.U16(lib.minorVersion);
  w.Str(lib.helpString);
  w.Str(lib.helpFile);
  w.U32(lib.flags);
  w.U32(static_cast<std::uint32_t>(lib.imports.size()));
  for (const std::string& i : lib.imports) w.Str(i);
  w.U32(static_cast<std::uint32_t>(lib.types.size()));
  for (const TypeDesc& t : lib.types) WriteType(w, t);
  return w.Take();
}

std::optional<TypeLibDesc> ParseTypeLib(std::string_view bytes) {
  Reader r(bytes);
  TypeLibDesc lib;
  std::uint32_t version = 0, n = 0;
  // The header is read in the order SerializeTypeLib writes it, and the import count is bounded by
  // the smallest string, 4 bytes.
  if (!r.Raw(kMagic) || !r.U32(version) || version != kFormatVersion || !r.Str(lib.name) ||
      !r.Id(lib.guid) || !r.U16(lib.majorVersion) || !r.U16(lib.minorVersion) ||
      !r.Str(lib.helpString) || !r.Str(lib.helpFile) || !r.U32(lib.flags) ||
      !r.Count(kMinString, n))
    return std::nullopt;
  lib.imports.resize(n);
  for (std::string& i : lib.imports)
    if (!r.Str(i)) return std::nullopt;
  if (!r.Count(kMinType, n)) return std::nullopt;
  lib.types.resize(n);
  for (TypeDesc& t : lib.types)
    if (!ReadType(r, t)) return std::nullopt;
  // Trailing bytes after the last type are rejected, so only an exact serialized form parses.
  if (!r.AtEnd()) return std::nullopt;
  return lib;
}

}  // namespace platform
