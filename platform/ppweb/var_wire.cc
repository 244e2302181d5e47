/*
 * Turns a Var into bytes and back for the page. Each value starts with one tag byte, and every
 * integer is 4 bytes little-endian. A string is its length and then its bytes. An array is a count
 * and then its elements. A dictionary is a count and then key-string/value pairs. Reader decodes
 * with a bounds check on every read and a depth limit. A resource is written as its id but refused
 * when read.
 */
#include "ppweb/var_wire.h"

#include <cstring>
#include <string>

#include "ppapi/cpp/var_array.h"
#include "ppapi/cpp/var_dictionary.h"

namespace pp {
namespace web {

namespace {

enum Tag : uint8_t {
  kUndefined = 0,
  kNull = 1,
  kFalse = 2,
  kTrue = 3,
  kInt32 = 4,
  kDouble = 5,
  kString = 6,
  kArray = 7,
  kDictionary = 8,
  kResource = 9,
};

// Deeper values are refused: decoding recurses.
constexpr int kMaxDepth = 2000;

void PutBytes(const void* bytes, size_t size, std::vector<uint8_t>* out) {
  const uint8_t* begin = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), begin, begin + size);
}

// Low byte first: 0x01020304 becomes 04 03 02 01.
void PutU32(uint32_t value, std::vector<uint8_t>* out) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  PutBytes(bytes, 4, out);
}

void PutString(const std::string& text, std::vector<uint8_t>* out) {
  PutU32(static_cast<uint32_t>(text.size()), out);
  PutBytes(text.data(), text.size(), out);
}

void Encode(const Var& var, std::vector<uint8_t>* out) {
  switch (var.type()) {
    case PP_VARTYPE_NULL:
      out->push_back(kNull);
      return;
    case PP_VARTYPE_BOOL:
      out->push_back(var.AsBool() ? kTrue : kFalse);
      return;
    case PP_VARTYPE_INT32:
      out->push_back(kInt32);
      // Negative values travel as two's complement: -1 becomes FF FF FF FF, and the cast in Reader
      // gives back -1.
      PutU32(static_cast<uint32_t>(var.AsInt()), out);
      return;
    case PP_VARTYPE_DOUBLE: {
      out->push_back(kDouble);
      double value = var.AsDouble();
      uint64_t bits;
      // memcpy copies the double's bits without aliasing; the low 32 bits are written first.
      memcpy(&bits, &value, sizeof(bits));
      PutU32(static_cast<uint32_t>(bits), out);
      PutU32(static_cast<uint32_t>(bits >> 32), out);
      return;
    }
    case PP_VARTYPE_STRING:
      out->push_back(kString);
      PutString(var.AsString(), out);
      return;
    case PP_VARTYPE_ARRAY: {
      VarArray array(var);
      out->push_back(kArray);
      PutU32(array.GetLength(), out);
      for (uint32_t i = 0; i < array.GetLength(); ++i) Encode(array.Get(i), out);
      return;
    }
    case PP_VARTYPE_DICTIONARY: {
      VarDictionary dictionary(var);
      VarArray keys = dictionary.GetKeys();
      out->push_back(kDictionary);
      PutU32(keys.GetLength(), out);
      for (uint32_t i = 0; i < keys.GetLength(); ++i) {
        PutString(keys.Get(i).AsString(), out);
        Encode(dictionary.Get(keys.Get(i)), out);
      }
      return;
    }
    case PP_VARTYPE_RESOURCE:
      out->push_back(kResource);
      PutU32(static_cast<uint32_t>(var.AsResource().pp_resource()), out);
      return;
    default:
      // Undefined and every type not listed above encode as kUndefined.
      out->push_back(kUndefined);
  }
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return at_ == size_; }

  bool Byte(uint8_t* value) {
    // at_ never passes size_, so the subtraction cannot wrap.
    if (size_ - at_ < 1) return false;
    *value = data_[at_++];
    return true;
  }

  bool U32(uint32_t* value) {
    if (size_ - at_ < 4) return false;
    *value = static_cast<uint32_t>(data_[at_]) | static_cast<uint32_t>(data_[at_ + 1]) << 8 |
             static_cast<uint32_t>(data_[at_ + 2]) << 16 |
             static_cast<uint32_t>(data_[at_ + 3]) << 24;
    at_ += 4;
    return true;
  }

  bool String(std::string* text) {
    uint32_t length;
    // Comparing the remaining bytes with length avoids the overflow at_ + length could cause.
    if (!U32(&length) || size_ - at_ < length) return false;
    text->assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
  }

  bool Value(Var* var, int depth) {
    uint8_t tag;
    // The top value is depth 0, so a value nested 2001 levels inside it fails and decoding stops.
    if (depth > kMaxDepth || !Byte(&tag)) return false;
    switch (tag) {
      case kUndefined:
        *var = Var();
        return true;
      case kNull:
        *var = Var(Var::Null());
        return true;
      case kFalse:
      case kTrue:
        *var = Var(tag == kTrue);
        return true;
      case kInt32: {
        uint32_t bits;
        if (!U32(&bits)) return false;
        *var = Var(static_cast<int32_t>(bits));
        return true;
      }
      case kDouble: {
        uint32_t low, high;
        if (!U32(&low) || !U32(&high)) return false;
        uint64_t bits = static_cast<uint64_t>(high) << 32 | low;
        double value;
        memcpy(&value, &bits, sizeof(value));
        *var = Var(value);
        return true;
      }
      case kString: {
        std::string text;
        if (!String(&text)) return false;
        *var = Var(text);
        return true;
      }
      case kArray: {
        uint32_t count;
        if (!U32(&count)) return false;
        VarArray array;
        // Count is not checked up front. A huge count fails as soon as an element finds no tag
        // byte.
        for (uint32_t i = 0; i < count; ++i) {
          Var element;
          if (!Value(&element, depth + 1)) return false;
          // Setting index i appends, since elements come in order.
          array.Set(i, element);
        }
        *var = array;
        return true;
      }
      case kDictionary: {
        uint32_t count;
        if (!U32(&count)) return false;
        VarDictionary dictionary;
        for (uint32_t i = 0; i < count; ++i) {
          std::string key;
          Var value;
          if (!String(&key) || !Value(&value, depth + 1)) return false;
          dictionary.Set(Var(key), value);
        }
        *var = dictionary;
        return true;
      }
      default:
        // Resources from the page come with the live tracks.
        return false;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

std::vector<uint8_t> EncodeVar(const Var& var) {
  std::vector<uint8_t> out;
  Encode(var, &out);
  return out;
}

bool DecodeVar(const uint8_t* data, size_t size, Var* var) {
  Reader reader(data, size);
  // Bytes left over fail too: kNull followed by one extra byte returns false, although *var was
  // already set.
  return reader.Value(var, 0) && reader.done();
}

}  // namespace web
}  // namespace pp
