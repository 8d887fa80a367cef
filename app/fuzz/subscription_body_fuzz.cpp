// A downloaded subscription body: App's format detection, the stand-in engine's reading of share
// links or a configuration, and App's node builders on the engine's answer.
#include <nlohmann/json.hpp>

#include "config_import.h"
#include "core/model/failure.h"
#include "core/subscription/subscription_parser.h"
#include "core/subscription/subscription_text_format.h"
#include "core/subscription/text_codecs.h"
#include "fuzz_support.h"
#include "subscription_text.h"
#include "user_error.h"

using namespace movaro;

namespace {

// Passes the text as UTF-8 bytes. The length comes from the byte array, so embedded NUL bytes are
// kept.
std::string engineText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

// Dumps compactly. The replace handler substitutes invalid UTF-8 in strings instead of throwing.
QString answerText(const nlohmann::ordered_json& answer) {
  return QString::fromStdString(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The parse does not throw; anything that is not a non-empty JSON array aborts.
void checkOutbounds(const QString& outboundsJson) {
  const auto list = nlohmann::json::parse(outboundsJson.toStdString(), nullptr, false);
  fuzz::require(list.is_array() && !list.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString body = TextCodecs::utf8OrLatin1(QByteArrayView(data, static_cast<qsizetype>(size)));
  // Called on its own, before format detection; its result is unused.
  SubscriptionTextFormat::shareLinkLines(body);
  switch (SubscriptionTextFormat::detect(body)) {
    case SubscriptionFormat::fullConfig: {
      const QString payload = subscription_parsing::configPayload(body);
      nlohmann::ordered_json answer;
      try {
        // A UserError from the importer ends the run as a rejected body.
        answer = standin::importConfig(engineText(payload));
      } catch (const standin::UserError&) {
        return 0;
      }
      // Node building may throw MovaroFailure. If it succeeds, it must give nodes and a non-empty
      // outbounds array.
      try {
        const auto built = subscription_parsing::buildFullConfigNodes(answerText(answer));
        fuzz::require(!built.nodes.isEmpty());
        checkOutbounds(built.outboundsJson);
      } catch (const MovaroFailure&) {
      }
      return 0;
    }
    case SubscriptionFormat::shareLinkList: {
      standin::SubscriptionText text;
      try {
        text = standin::readSubscriptionText(engineText(body));
      } catch (const standin::UserError&) {
        return 0;
      }
      // Every counted entry ends up either as an outbound or as a skip reason.
      fuzz::require(text.outbounds.size() + text.skipped.size() == static_cast<std::size_t>(text.entries));
      // The engine refuses a body in which it understood no link.
      if (text.outbounds.empty()) return 0;
      QStringList remarks;
      // Each skip reason becomes a remark prefixed with the Chinese word for "skipped".
      for (const std::string& reason : text.skipped) remarks.append(QString::fromUtf8("跳过") + QString::fromStdString(reason));
      try {
        const auto built = subscription_parsing::buildShareLinkNodes(body, answerText(text.outbounds), remarks);
        fuzz::require(!built.nodes.isEmpty());
      } catch (const MovaroFailure&) {
      }
      return 0;
    }
    // Unrecognised bodies reach no reader.
    case SubscriptionFormat::unknown:
      return 0;
  }
  return 0;
}
