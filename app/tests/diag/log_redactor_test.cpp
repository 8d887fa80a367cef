/*
 * Checks the default redactor against a table of input and expected text, one parameterized case
 * per row.
 */
#include "core/diag/log_redactor.h"

#include <QString>
#include <gtest/gtest.h>

namespace movaro {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

class LogRedactorTest : public testing::TestWithParam<Case> {};

TEST_P(LogRedactorTest, MasksHostNames) {
  EXPECT_EQ(DefaultLogRedactor().redact(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// Hosts after upper-case TCP, UDP or TUNNEL, or after dial tcp4, dial udp and lookup, are masked,
// IP addresses included, when a port follows or, for lookup, a following word. Ports, the resolver
// address after on, and other lines stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Rules, LogRedactorTest,
    testing::Values(
        Case{"", ""},
        Case{"TCP example.com:443 ok", "TCP 〈已隐去〉:443 ok"},
        Case{"UDP 8.8.8.8:53 and TUNNEL node.example:8443", "UDP 〈已隐去〉:53 and TUNNEL 〈已隐去〉:8443"},
        Case{"dial tcp4 host.example:80: refused", "dial tcp4 〈已隐去〉:80: refused"},
        Case{"dial udp host.example:53", "dial udp 〈已隐去〉:53"},
        Case{"lookup host.example on 1.1.1.1:53: no such host", "lookup 〈已隐去〉 on 1.1.1.1:53: no such host"},
        Case{"lookup host.example:443", "lookup 〈已隐去〉:443"},
        // Case-sensitive: lower-case protocol words stay.
        Case{"tcp example.com:443", "tcp example.com:443"},
        Case{"TCP no-port-here", "TCP no-port-here"},
        Case{"line one\nTCP a.example:1\nline three", "line one\nTCP 〈已隐去〉:1\nline three"}));

}  // namespace
}  // namespace movaro
