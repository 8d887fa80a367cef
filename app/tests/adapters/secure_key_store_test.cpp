/*
 * Drives MacSecureKeyStore over an in-process messenger pair against a scripted peer on the
 * bridge/secure channel, and runs each store call to completion on a FakeScheduler. The fixture
 * constructor scripts good answers from secureWireTable, so every test starts with a peer that
 * answers readKey and writeKey. Tests then rescript single methods to reach edge cases. The peer
 * records each call it receives, which lets tests check both what was sent and that nothing was
 * sent.
 */
#include "platform/macos/mac_secure_key_store.h"

#include <gtest/gtest.h>

#include "adapter_fixture.h"
#include "platform/platform_errors.h"
#include "printers.h"

namespace movaro {
namespace {

using channels::Value;
using test_support::PeerAnswer;
using test_support::runUntilDone;

QString t(const char* text) {
  return QString::fromUtf8(text);
}

class SecureTest : public ::testing::Test {
 protected:
  SecureTest() { test_support::scriptGood(peer, test_support::secureWireTable()); }
  // read and write run the coroutine until it is done against fake, so an error thrown by the
  // store surfaces directly at the call site.
  std::optional<QByteArray> read(const QString& name) { return runUntilDone(store.read(name), fake); }
  void write(const QString& name, const QByteArray& value) { runUntilDone(store.write(name, value), fake); }

  channels::MessengerPair pair;
  FakeScheduler fake;
  // peer sits on the native end and store on the app end of the same pair; pair is declared first,
  // so it is built before either of them.
  test_support::ScriptedPeer peer{pair.native(), {"bridge/secure"}};
  MacSecureKeyStore store{pair.app()};
};

TEST_F(SecureTest, ReadsAndWritesBytesAsTheWireTableSays) {
  EXPECT_EQ(read(t("state-key-v1")), QByteArray("\x01\x02\x03\x04", 4));
  // A read sends only the name, and the scripted answer is the four bytes from secureWireTable.
  EXPECT_EQ(peer.calls().back().call.arguments, (Value{{"name", "state-key-v1"}}));
  write(t("state-key-v1-r1735689600000"), QByteArray("\x00\xff", 2));
  const Value sent = peer.calls().back().call.arguments;
  EXPECT_EQ(sent["name"], "state-key-v1-r1735689600000");
  // The bytes, including the leading zero, must reach the peer as a binary Value and not as text.
  ASSERT_TRUE(sent["value"].is_binary());
  EXPECT_EQ(sent["value"].get_binary(), (std::vector<std::uint8_t>{0x00, 0xff}));

  // A null answer and an empty binary answer both read as nullopt, so a stored empty secret looks
  // the same as a missing one.
  peer.script("bridge/secure", "readKey", PeerAnswer::ok(nullptr));
  EXPECT_EQ(read(t("a")), std::nullopt);
  peer.script("bridge/secure", "readKey", PeerAnswer::ok(Value::binary({})));
  EXPECT_EQ(read(t("a")), std::nullopt);
}

TEST_F(SecureTest, BadNamesAndEmptyValuesAreRefusedBeforeAnyCall) {
  // Each of these names is refused: empty, 65 characters (one more than the accepted 64-character
  // name below), a space, a slash, non-ASCII letters, an embedded newline, and an otherwise valid
  // name with a trailing newline.
  for (const QString& name :
       {QString(), QString(65, u'a'), t("with space"), t("a/b"), t("ключ"), t("a\nb"), t("state-key-v1\n")}) {
    SCOPED_TRACE(name.toStdString());
    EXPECT_THROW(read(name), ArgumentError);
    EXPECT_THROW(write(name, QByteArray("k")), ArgumentError);
  }
  // An empty value is refused, and the error names the secret argument with a fixed message.
  try {
    write(t("ok"), QByteArray());
    ADD_FAILURE() << "no failure";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.name(), t("secret"));
    EXPECT_EQ(error.message(), t("密钥不能为空"));
  }
  // None of the refusals reached the peer, so validation happens before any channel call.
  EXPECT_TRUE(peer.calls().empty());
  // 61 letters plus dot, underscore and hyphen make a 64-character name, which is accepted.
  EXPECT_NO_THROW(read(QString(64, u'Z').left(61) + t("._-")));
}

TEST_F(SecureTest, EveryBadAnswerIsAStoreFailureAndOnlySomeAreBusy) {
  for (const PeerAnswer& bad : test_support::badAnswers()) {
    // Successful answers of null or binary are valid reads, so they are skipped. Every other
    // answer must make read fail as a store exception, and only notImplemented or the
    // secure_store_busy code must fail as busy.
    if (bad.kind == PeerAnswer::Kind::success && (bad.value.is_null() || bad.value.is_binary())) continue;
    SCOPED_TRACE(bad.describe());
    peer.script("bridge/secure", "readKey", bad);
    peer.script("bridge/secure", "writeKey", bad);
    enum class Outcome { none, busy, lasting, other };
    const auto readOutcome = [&]() -> std::pair<Outcome, QString> {
      try {
        read(t("k"));
        return {Outcome::none, {}};
      } catch (const SecureKeyStoreBusyException& e) {
        return {Outcome::busy, e.message()};
      } catch (const SecureKeyStoreException& e) {
        return {Outcome::lasting, e.message()};
      } catch (...) {
        return {Outcome::other, {}};
      }
    };
    const auto [outcome, message] = readOutcome();
    switch (bad.kind) {
      case PeerAnswer::Kind::success:
        EXPECT_EQ(outcome, Outcome::lasting);  // readable, but not bytes
        break;
      case PeerAnswer::Kind::notImplemented:
        EXPECT_EQ(outcome, Outcome::busy);
        EXPECT_TRUE(message.startsWith(t("bridge/secure 不可用："))) << message.toStdString();
        break;
      case PeerAnswer::Kind::garbage:
        EXPECT_EQ(outcome, Outcome::lasting);
        EXPECT_TRUE(message.startsWith(t("malformed_reply: ")));
        break;
      default:
        // An error answer's message is its code, a colon, and the native message text. Among
        // nativeErrorCodes, only secure_store_busy counts as busy.
        EXPECT_EQ(outcome, bad.code == "secure_store_busy" ? Outcome::busy : Outcome::lasting);
        EXPECT_EQ(message, QString::fromStdString(bad.code) + t(": 原生端出错了"));
        break;
    }
    // A write never reports busy; a readable answer of any type is a success.
    try {
      write(t("k"), QByteArray("v"));
      EXPECT_EQ(bad.kind, PeerAnswer::Kind::success);
    } catch (const SecureKeyStoreException& e) {
      EXPECT_NE(bad.kind, PeerAnswer::Kind::success);
      if (bad.kind == PeerAnswer::Kind::notImplemented) {
        EXPECT_TRUE(e.message().startsWith(t("bridge/secure 不可用：")));
      }
    }
  }
}

TEST_F(SecureTest, AReadThatIsNeverAnsweredWaitsAlone) {
  // A readKey that never answers leaves its read pending. A later write still completes, and an
  // hour of virtual time does not end the read.
  peer.script("bridge/secure", "readKey", PeerAnswer::never());
  auto pending = test_support::launch(store.read(t("a")));
  test_support::drainEvents();
  EXPECT_NO_THROW(write(t("b"), QByteArray("v")));
  fake.advance(std::chrono::hours(1));
  test_support::drainEvents();
  EXPECT_FALSE(pending.done());
}

}  // namespace
}  // namespace movaro
