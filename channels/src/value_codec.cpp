/*
 * Encodes Values to CBOR and decodes CBOR back to Values, with limits on both sides. Before
 * encoding, the whole value is walked to refuse nesting beyond kMaxNesting, byte arrays with a
 * subtype, and discarded values. Decoding drives the library's SAX parser into a builder that
 * constructs the value with an explicit stack of open containers and refuses nesting beyond the
 * same limit.
 */
#include "channels/value_codec.h"

#include <limits>
#include <string>

namespace movaro::channels {
namespace {

// depth counts the containers above value, and the top-level container is at depth 0. So
// kMaxNesting nested containers pass, and one more throws.
void checkEncodable(const Value& value, std::size_t depth) {
  switch (value.type()) {
    case Value::value_t::array:
    case Value::value_t::object:
      if (depth >= kMaxNesting) {
        throw CodecError("value nests deeper than " + std::to_string(kMaxNesting) + " levels");
      }
      for (const auto& child : value) checkEncodable(child, depth + 1);
      break;
    case Value::value_t::binary:
      // A subtype would go out as a CBOR tag, which the decoder refuses.
      if (value.get_binary().has_subtype()) throw CodecError("byte array with a subtype cannot be encoded");
      break;
    case Value::value_t::discarded:
      throw CodecError("discarded value cannot be encoded");
    default:
      break;
  }
}

// Builds the value from parser events, refusing deep nesting before the
// recursive reader can exhaust the stack.
class BuildingSax {
 public:
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) {
    // An unsigned value that fits in a signed integer is stored as signed, so a decoded 5 has the
    // same stored type as one built from a signed integer. Only values above the signed maximum
    // stay unsigned.
    if (v <= static_cast<Value::number_unsigned_t>(std::numeric_limits<Value::number_integer_t>::max())) {
      return put(Value(static_cast<Value::number_integer_t>(v)));
    }
    return put(Value(v));
  }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(Value(v)); }
  bool string(Value::string_t& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Value::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const Value::exception& e) {
    error_ = e.what();
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Attaches v to the innermost open container, or makes it the root when none is open. In an
  // object, v goes under the last key seen. Returns where v now lives, so open can push that
  // address.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    // The check counts open containers, so parsing stops as soon as a container would exceed
    // kMaxNesting levels, before its children are read.
    if (stack_.size() >= kMaxNesting) {
      error_ = "message nests deeper than " + std::to_string(kMaxNesting) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  Value::string_t key_;
  std::string error_;
};

}  // namespace

void appendValue(const Value& value, Bytes& out) {
  checkEncodable(value, 0);
  Value::to_cbor(value, out);
}

Bytes encodeValue(const Value& value) {
  Bytes out;
  appendValue(value, out);
  return out;
}

Value decodeValue(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw CodecError("empty message");
  BuildingSax sax;
  bool ok = false;
  try {
    // The trailing true makes the parser reject any bytes left over after the first value.
    ok = Value::sax_parse(bytes.begin(), bytes.end(), &sax, Value::input_format_t::cbor, true);
  } catch (const Value::exception& e) {
    throw CodecError(std::string("malformed CBOR: ") + e.what());
  }
  if (!ok) {
    throw CodecError("malformed CBOR: " +
                     (sax.error().empty() ? std::string("unreadable value") : sax.error()));
  }
  return sax.take();
}

}  // namespace movaro::channels
