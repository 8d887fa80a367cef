// The encrypted state file: its header, its decryption and the decoding of the state inside.
// The first byte chooses: even, the rest is the file as read from disk (decrypted with a fixed
// key, so that only its header and a failed authentication are reached); odd, the rest is the
// plaintext, sealed here with that key so that decryption and decoding see it.
#include <nlohmann/json.hpp>

#include "core/model/json_nesting.h"
#include "core/model/persisted_state.h"
#include "core/storage/persisted_state_codec.h"
#include "core/storage/state_file_format.h"
#include "fuzz_support.h"

using namespace movaro;

namespace {

const QByteArray kKey(state_file::kKeyLength, '\x5a');
const QByteArray kNonce(state_file::kNonceLength, '\x01');

void readFile(const QByteArray& file) {
  const auto header = state_file::parseHeader(file);
  if (!header) return;
  fuzz::require(header->length == 6 + header->keyName.size() && header->length <= file.size());
  fuzz::require(!header->keyName.isEmpty() && header->keyName.size() <= 255);
  const auto plain = state_file::decrypt(file, header->length, kKey);
  if (!plain) return;
  // As the store reads it: nesting it refuses, then JSON, then an object, then the state.
  if (jsonNestsTooDeep(std::string_view(plain->constData(), static_cast<std::size_t>(plain->size())))) return;
  const auto value = nlohmann::ordered_json::parse(plain->constBegin(), plain->constEnd(), nullptr, false);
  if (!value.is_object()) return;
  PersistedStateCodec::schemaVersionOf(value);
  const PersistedState state = PersistedStateCodec::decode(value);
  // The written form is the encoder's, and reads back as the same state.
  const auto encoded = PersistedStateCodec::encode(state);
  fuzz::require(PersistedStateCodec::encodeText(state) == encoded.dump());
  fuzz::require(PersistedStateCodec::decode(encoded) == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QByteArray rest = fuzz::bytesOf(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    readFile(rest);
    return 0;
  }
  const QByteArray header = state_file::buildHeader(QByteArrayLiteral("state-key-v1"));
  const QByteArray file = state_file::encrypt(header, kKey, kNonce, rest);
  const auto plain = state_file::decrypt(file, header.size(), kKey);
  fuzz::require(plain && *plain == rest);
  readFile(file);
  return 0;
}
