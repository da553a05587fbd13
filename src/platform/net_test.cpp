/*
 * Tests the network layer from endpoint texts up to live connections. Parsing, formatting and
 * address literals are checked against fixed expectations, while the connection tests talk to
 * listeners of their own on the loopback interface. Those listeners ask for port 0 and read the
 * chosen port back through local_address, so no test relies on a particular port being free.
 * Client and server run in one thread, which works because the system completes a connection from
 * the listener's queue before accept is called.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;

TEST(NetTest, SplitsEndpointTexts) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, uint16_t>> parts;
  };
  // The accepted cases include the highest port, 65535; one more is refused, as are an empty port,
  // trailing characters and a bracket that is not closed or not followed by a colon.
  const Case cases[] = {
      {"updates.example.com:2121", {{"updates.example.com", 2121}}},
      {"127.0.0.1:21", {{"127.0.0.1", 21}}},
      {"[::1]:2121", {{"::1", 2121}}},
      {"::1:2121", {{"::1", 2121}}},  // the last colon starts the port
      {"host:65535", {{"host", 65535}}},
      {"host", std::nullopt},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:21x", std::nullopt},
      {"[::1]2121", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parts = platform::split_endpoint(c.text);
    // This has to be an ASSERT: if a text were split that should not be, going on would
    // dereference the empty expectation below.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << c.text;
    if (parts) {
      EXPECT_EQ(parts->host, c.parts->first) << c.text;
      EXPECT_EQ(parts->port, c.parts->second) << c.text;
    }
  }
}

TEST(NetTest, WritesAddressesInTheirUsualForm) {
  // Builds an address from its eight 16-bit groups, high byte first, as network order wants:
  // 0x2001 becomes the bytes 0x20 and 0x01.
  auto v6 = [](std::initializer_list<uint16_t> groups, uint16_t port, uint32_t scope = 0) {
    SocketAddress a;
    a.family = platform::AddressFamily::V6;
    int i = 0;
    for (uint16_t g : groups) {
      a.ip[i++] = static_cast<uint8_t>(g >> 8);
      a.ip[i++] = static_cast<uint8_t>(g & 0xff);
    }
    a.port = port;
    a.scope_id = scope;
    return a;
  };
  EXPECT_EQ(platform::address_text(platform::ipv4_address(192, 168, 0, 10, 2121)),
            "192.168.0.10:2121");
  EXPECT_EQ(platform::address_text(platform::ipv6_loopback(21)), "[::1]:21");
  EXPECT_EQ(platform::address_text(v6({0, 0, 0, 0, 0, 0, 0, 0}, 0)), "[::]:0");
  EXPECT_EQ(platform::address_text(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, 80)),
            "[2001:db8::1:0:0:1]:80");  // the first of two equal runs
  // A single zero group is written out; only a longer run is shortened to a double colon.
  EXPECT_EQ(platform::address_text(v6({1, 0, 2, 3, 4, 5, 6, 7}, 80)), "[1:0:2:3:4:5:6:7]:80");
  // The zone index goes inside the brackets, after a percent sign.
  EXPECT_EQ(platform::address_text(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 80, 3)), "[fe80::1%3]:80");
  EXPECT_EQ(platform::with_port(platform::ipv6_loopback(21), 50000),
            platform::ipv6_loopback(50000));
}

TEST(NetTest, AddressLiteralsStandForThemselves) {
  auto v4 = platform::resolve_endpoint("127.0.0.1:2121");
  ASSERT_TRUE(v4.has_value()) << v4.error().text();
  EXPECT_EQ(*v4, std::vector<SocketAddress>{platform::ipv4_address(127, 0, 0, 1, 2121)});
  auto v6 = platform::resolve_endpoint("[::1]:2121");
  ASSERT_TRUE(v6.has_value()) << v6.error().text();
  EXPECT_EQ(*v6, std::vector<SocketAddress>{platform::ipv6_loopback(2121)});
}

TEST(NetTest, ResolvesHostNamesWithThePort) {
  auto local = platform::resolve_endpoint("localhost:2121");
  ASSERT_TRUE(local.has_value()) << local.error().text();
  ASSERT_FALSE(local->empty());
  // A system may give localhost an IPv4 address, an IPv6 address or both, so the test checks the
  // port of each one and not their number.
  for (const SocketAddress& a : *local) EXPECT_EQ(a.port, 2121);
}

TEST(NetTest, TextWithoutPortIsAResolverError) {
  // The text fails in split_endpoint, before any lookup, and the error still has to carry a
  // message.
  auto resolved = platform::resolve_endpoint("localhost");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_FALSE(resolved.error().message.empty());
}

TEST(NetTest, RefusedConnectIsTheSystemsError) {
  auto conn = platform::connect_tcp(platform::ipv4_address(127, 0, 0, 1, test_env::closed_port()), 5s);
  ASSERT_FALSE(conn.has_value());
  // A refusal is an answer, so it must stay distinguishable from a time-out, and its code must be
  // a real one.
  EXPECT_FALSE(platform::is_timeout(conn.error())) << conn.error().text();
  EXPECT_NE(conn.error().code, 0);
}

TEST(NetTest, ConnectGivesUpAtItsTimeLimit) {
  // A listener that accepts nothing, with its queue already full: further connection
  // attempts get no answer at all.
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0), 0);
  ASSERT_TRUE(listener.has_value());
  SocketAddress where = *listener->local_address();
  // Holding the streams keeps their connections open, so that they go on filling the listener's
  // queue.
  std::vector<platform::TcpStream> queued;
  for (int i = 0; i < 8; ++i) {
    auto conn = platform::connect_tcp(where, 300ms);
    // The first attempt that gets no connection decides the test: its error must be the time-out.
    // Attempts before it succeed without using up their 300 ms.
    if (!conn) {
      EXPECT_TRUE(platform::is_timeout(conn.error())) << conn.error().text();
      EXPECT_EQ(conn.error().text(), platform::timeout_error().text());
      return;
    }
    queued.push_back(std::move(*conn));
  }
  GTEST_SKIP() << "this system queues every connection; no time-out to observe";
}

// The parameter picks the address family: true for IPv6, false for IPv4.
class NetStreamTest : public ::testing::TestWithParam<bool> {};

TEST_P(NetStreamTest, CarriesBytesBothWaysAndKnowsItsPeer) {
  bool v6 = GetParam();
  SocketAddress where = v6 ? platform::ipv6_loopback(0) : platform::ipv4_address(127, 0, 0, 1, 0);
  auto listener = platform::listen_tcp(where);
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  SocketAddress bound = *listener->local_address();
  // Port 0 was only a request; the listener must report the port it really got, which the client
  // then connects to.
  EXPECT_NE(bound.port, 0);

  auto client = platform::connect_tcp(bound, 5s);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto server = listener->accept(5s);
  ASSERT_TRUE(server.has_value()) << server.error().text();

  EXPECT_EQ(*client->peer_address(), bound);
  ASSERT_TRUE(client->write_all("hello\r\n").has_value());
  uint8_t buf[16];
  auto n = server->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello\r\n");

  // The server has read all that was sent, so closing it ends the stream in the orderly way and
  // not with a reset.
  server->close();
  n = client->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // the orderly end of the data
}

INSTANTIATE_TEST_SUITE_P(Net, NetStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// A client connected over loopback to the server side it talks to.
class NetPairTest : public ::testing::Test {
 protected:
  // The listener lives only as long as this function. Closing it does not touch the accepted
  // connection, so the two streams remain usable in the tests.
  void SetUp() override {
    auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
    ASSERT_TRUE(listener.has_value());
    auto connected = platform::connect_tcp(*listener->local_address(), 5s);
    ASSERT_TRUE(connected.has_value());
    auto accepted = listener->accept(5s);
    ASSERT_TRUE(accepted.has_value());
    client = std::move(*connected);
    server = std::move(*accepted);
  }

  platform::TcpStream client, server;
};

TEST_F(NetPairTest, SilenceLongerThanTheInactivityLimitIsATimeout) {
  ASSERT_TRUE(client.set_inactivity_limit(200ms).has_value());
  uint8_t buf[16];
  // The server side stays open and silent, so only the limit can end this read.
  auto n = client.read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(platform::is_timeout(n.error()));
  EXPECT_EQ(n.error().text(), platform::timeout_error().text());
}

TEST_F(NetPairTest, ReadLimitBoundsOneReadWithoutBreakingTheStream) {
  ASSERT_TRUE(client.set_inactivity_limit(5s).has_value());
  // The order matters: set_inactivity_limit sets the read limit too and would overwrite the
  // shorter one if it came second.
  ASSERT_TRUE(client.set_read_limit(100ms).has_value());
  uint8_t buf[16];
  auto n = client.read(buf);  // nothing sent: the read limit, not the inactivity limit
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(platform::is_timeout(n.error()));
  ASSERT_TRUE(server.write_all("x").has_value());
  // Comparing the result itself with 1 also fails the test when the read returns an error.
  EXPECT_EQ(client.read(buf), 1u);  // the same stream reads on after a time-out
}

TEST_F(NetPairTest, ResetBreaksThePeersRead) {
  server.reset();
  // Keeps the test from hanging if no reset arrives; the read would then time out, and the last
  // check would fail.
  ASSERT_TRUE(client.set_inactivity_limit(5s).has_value());
  uint8_t buf[16];
  auto n = client.read(buf);
#ifdef _WIN32
  // Wine closes an idle socket in the orderly way despite the zero linger time; what
  // matters there is that the peer's read ends at once.
  if (n) {
    EXPECT_EQ(*n, 0u);
    return;
  }
#endif
  // The dereference in the message is evaluated only when the assertion fails, which is when a
  // value is present.
  ASSERT_FALSE(n.has_value()) << "read " << *n;
  EXPECT_FALSE(platform::is_timeout(n.error()));
}

TEST(NetTest, AcceptWaitsOnlyAsLongAsAsked) {
  auto listener = platform::listen_tcp(platform::ipv4_address(127, 0, 0, 1, 0));
  ASSERT_TRUE(listener.has_value());
  // Nobody connects, so the wait has to end by its own limit.
  auto conn = listener->accept(100ms);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(platform::is_timeout(conn.error()));
}

}  // namespace
