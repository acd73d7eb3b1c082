// SPDX-License-Identifier: MIT
#include "platform/win32/com/PersistStream.h"

#include <cstring>

namespace platform::win32::com {
namespace {

using platform::Variant;
using platform::VarType;

// The eight header bytes EncodeSettings writes first; ReadSettings requires them byte for byte
// before it trusts the length that follows.
constexpr char kMagic[8] = {'M', 'I', 'R', 'V', 'O', 'S', 'T', '1'};
// Largest entries length ReadSettings accepts: 16 << 20 = 16,777,216 bytes. It is checked before
// the buffer is allocated, so a damaged length cannot ask for gigabytes.
constexpr std::uint32_t kMaxEntries = 16u << 20;

// Appends the low `bytes` bytes of v, least significant first; for v = 0x0102 and bytes = 2 it
// appends 0x02 then 0x01.
void Put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads `bytes` little-endian bytes into v and consumes them; with too little input it returns
// false and leaves `in` untouched.
bool Take(std::string_view& in, int bytes, std::uint64_t& v) {
  if (in.size() < static_cast<std::size_t>(bytes)) return false;
  v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(bytes);
  return true;
}

// A length prefix of lengthBytes bytes, then that many bytes of text; a length beyond what remains
// fails rather than being clipped.
bool TakeText(std::string_view& in, int lengthBytes, std::string& out) {
  std::uint64_t n = 0;
  if (!Take(in, lengthBytes, n) || in.size() < n) return false;
  out.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

std::string Entries(const std::vector<SavedSetting>& settings) {
  std::string out;
  for (const auto& [name, value] : settings) {
    // Names longer than the two-byte length can express are cut to 65,535 bytes.
    const std::string_view n = std::string_view(name).substr(0, 0xffff);
    Put(out, n.size(), 2);
    out += n;
    switch (value.Type()) {
      case VarType::Integer:
        Put(out, 1, 1);
        // Stored as the 16-bit two's complement pattern, so -1 is written as ff ff and
        // DecodeSettings turns it back into -1 through int16.
        Put(out, static_cast<std::uint16_t>(value.AsInteger()), 2);
        break;
      case VarType::Long:
        Put(out, 2, 1);
        Put(out, static_cast<std::uint32_t>(value.AsLong()), 4);
        break;
      case VarType::Single: {
        std::uint32_t bits = 0;
        const float f = value.AsSingle();
        // The float's bit pattern is copied, not converted, so the exact value comes back, NaNs
        // included.
        std::memcpy(&bits, &f, sizeof bits);
        Put(out, 3, 1);
        Put(out, bits, 4);
        break;
      }
      case VarType::Boolean:
        Put(out, 4, 1);
        Put(out, value.AsBoolean() ? 1 : 0, 1);
        break;
      case VarType::String:
        Put(out, 5, 1);
        Put(out, value.AsString().size(), 4);
        out += value.AsString();
        break;
      default:
        // Nothing else is a setting; the name goes back out with it.
        out.resize(out.size() - 2 - n.size());
        break;
    }
  }
  return out;
}

}  // namespace

// Reads hand back the default, so a control saving through this bag sees its defaults and only its
// writes decide what is recorded; 0 is returned as success.
platform::HResult RecordingBag::Read(std::string_view, Variant& value, const Variant& def) {
  value = def;
  return 0;
}

platform::HResult RecordingBag::Write(std::string_view name, const Variant& value,
                                      const Variant& def) {
  // Values equal to their default are not recorded, so a control with nothing changed saves no
  // entries at all.
  if (!(value == def)) saved_.emplace_back(std::string(name), value.Deref());
  return 0;
}

std::string EncodeSettings(const std::vector<SavedSetting>& settings) {
  const std::string entries = Entries(settings);
  std::string out(kMagic, sizeof kMagic);
  // The length counts only the entries, not the 12-byte header; an empty list encodes as the
  // header bytes plus four zero bytes.
  Put(out, entries.size(), 4);
  return out + entries;
}

bool DecodeSettings(std::string_view in, std::vector<SavedSetting>& out) {
  out.clear();
  while (!in.empty()) {
    std::string name;
    std::uint64_t type = 0;
    std::uint64_t v = 0;
    if (!TakeText(in, 2, name) || name.empty() || !Take(in, 1, type)) return false;
    Variant value;
    switch (type) {
      case 1:
        if (!Take(in, 2, v)) return false;
        value = Variant::Integer(static_cast<std::int16_t>(static_cast<std::uint16_t>(v)));
        break;
      case 2:
        if (!Take(in, 4, v)) return false;
        value = Variant::Long(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        break;
      case 3: {
        if (!Take(in, 4, v)) return false;
        const auto bits = static_cast<std::uint32_t>(v);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        value = Variant::Single(f);
        break;
      }
      case 4:
        if (!Take(in, 1, v) || v > 1) return false;
        value = Variant::Boolean(v == 1);
        break;
      case 5: {
        std::string text;
        if (!TakeText(in, 4, text)) return false;
        value = Variant::String(std::move(text));
        break;
      }
      default: return false;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

HRESULT WriteSettings(IStream& stream, const std::vector<SavedSetting>& settings) {
  const std::string bytes = EncodeSettings(settings);
  ULONG written = 0;
  const HRESULT hr =
      stream.Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  // A short write with no failure code is reported as STG_E_MEDIUMFULL.
  return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
}

std::uint64_t SettingsSize(const std::vector<SavedSetting>& settings) {
  // Counts by encoding the whole form, so the size always equals what WriteSettings writes for the
  // same settings.
  return EncodeSettings(settings).size();
}

HRESULT ReadSettings(IStream& stream, platform::MemoryPropertyBag& bag) {
  // A short read becomes E_FAIL, so a truncated stream is never decoded.
  auto readExactly = [&stream](void* buffer, ULONG size) {
    ULONG got = 0;
    const HRESULT hr = stream.Read(buffer, size, &got);
    if (FAILED(hr)) return hr;
    return got == size ? S_OK : E_FAIL;
  };
  char header[sizeof kMagic + 4];
  if (const HRESULT hr = readExactly(header, sizeof header); FAILED(hr)) return hr;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return E_FAIL;
  std::string_view lengthBytes(header + sizeof kMagic, 4);
  std::uint64_t length = 0;
  (void)Take(lengthBytes, 4, length);
  if (length > kMaxEntries) return E_FAIL;
  std::string entries(length, '\0');
  // A zero length skips the read; DecodeSettings then succeeds with no settings.
  if (length) {
    if (const HRESULT hr = readExactly(entries.data(), static_cast<ULONG>(length)); FAILED(hr)) {
      return hr;
    }
  }
  std::vector<SavedSetting> settings;
  // Nothing reaches the bag unless the whole entries block decodes, so a damaged stream leaves the
  // bag as it was.
  if (!DecodeSettings(entries, settings)) return E_FAIL;
  for (auto& [name, value] : settings) bag.Put(std::move(name), std::move(value));
  return S_OK;
}

}  // namespace platform::win32::com
