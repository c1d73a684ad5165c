// The local DNS server against raw DNS bytes: answers from routes, wildcards and the default,
// names outside the suffix, EDNS, and the UDP and TCP transports of a real server on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/error.hpp"
#include "common/port_guard.hpp"
#include "common/runtime.hpp"
#include "local_domains/dns.hpp"
#include "local_domains/dns_message.hpp"
#include "support/child_process.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::local_domains {
namespace {

// A query as a client sends it: one question, RD set, optionally an OPT record.
struct Query {
  uint16_t id = 0x1234;
  std::string name;  // "feature-x.vorn."
  uint16_t qtype = dns::kTypeA;
  std::optional<uint16_t> edns_size = std::nullopt;
  uint8_t edns_version = 0;
};

// Writes the 12-byte header, the name as length-prefixed labels, then type and class, numbers high
// byte first. "a.vorn" takes 8 bytes (1, "a", 4, "vorn", 0), so its query without OPT is 24 bytes
// long. Labels are not checked: a caller must keep them within 63 bytes.
std::string raw_query(const Query& q) {
  std::string out;
  auto u16 = [&](uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
  };
  u16(q.id);
  // Only the RD bit is set. The counts of questions, answers, authorities and additionals follow,
  // the last being 1 when an OPT record is appended.
  u16(0x0100);
  u16(1);
  u16(0);
  u16(0);
  u16(q.edns_size ? 1 : 0);
  size_t start = 0;
  // A trailing dot in the name makes no difference: it leaves start at the end, and the closing
  // zero is written once below.
  while (start < q.name.size()) {
    size_t dot = q.name.find('.', start);
    if (dot == std::string::npos) dot = q.name.size();
    out += static_cast<char>(dot - start);
    out += q.name.substr(start, dot - start);
    start = dot + 1;
  }
  out += '\0';
  u16(q.qtype);
  u16(1);
  // An OPT record reuses the fixed fields of a record: the class carries the UDP size, and the
  // four TTL bytes carry the extended rcode, the version and the flags.
  if (q.edns_size) {
    out += '\0';
    u16(41);
    u16(*q.edns_size);
    out += '\0';
    out += static_cast<char>(q.edns_version);
    u16(0);
    u16(0);
  }
  return out;
}

// Meant for A and AAAA records only: any length other than 4 is read as 16 bytes of IPv6.
std::string ip_of(const dns::Record& r) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(r.rdata.size() == 4 ? AF_INET : AF_INET6, r.rdata.data(), buf, sizeof buf);
  return buf;
}

// One query against one route table. Empty `addresses` demand an answer section with nothing in
// it, and an empty `owner` skips the owner check.
struct AnswerCase {
  std::string what;
  std::map<std::string, std::string> routes;
  std::string name;
  uint16_t qtype;
  uint16_t rcode;
  std::vector<std::string> addresses;  // the answers' addresses
  std::string owner;                   // the first answer's owner name, as text
};

// A name inside the suffix with no address of the asked type gives rcode 0 and no answers, so a
// resolver does not take the whole name as missing; only the name outside the suffix gives
// NXDOMAIN.
TEST(DnsAnswer, AnswersFromRoutesWildcardsAndTheDefault) {
  const std::vector<AnswerCase> cases = {
      {"route", {{"feature-x", "127.0.0.2"}}, "feature-x.vorn", dns::kTypeA, 0, {"127.0.0.2"}, "feature-x.vorn."},
      {"no route: loopback", {}, "feature-x.vorn", dns::kTypeA, 0, {"127.0.0.1"}, "feature-x.vorn."},
      {"bare suffix from @", {{"@", "127.0.0.9"}}, "vorn", dns::kTypeA, 0, {"127.0.0.9"}, "vorn."},
      {"bare suffix default", {}, "vorn", dns::kTypeA, 0, {"127.0.0.1"}, "vorn."},
      {"wildcard keeps the case", {{"*.feature-x", "127.0.0.3"}}, "API.Feature-X.vorn", dns::kTypeA, 0,
       {"127.0.0.3"}, "API.Feature-X.vorn."},
      {"wildcard covers one level only", {{"*.feature-x", "127.0.0.3"}}, "a.api.feature-x.vorn", dns::kTypeA, 0,
       {"127.0.0.1"}, "a.api.feature-x.vorn."},
      {"AAAA of an IPv4 route", {{"x", "127.0.0.2"}}, "x.vorn", dns::kTypeAaaa, 0, {}, ""},
      {"AAAA of the default", {}, "x.vorn", dns::kTypeAaaa, 0, {}, ""},
      {"AAAA of an IPv6 route", {{"x", "::1"}}, "x.vorn", dns::kTypeAaaa, 0, {"::1"}, "x.vorn."},
      {"A of an IPv6 route", {{"x", "::1"}}, "x.vorn", dns::kTypeA, 0, {}, ""},
      {"MX", {}, "x.vorn", 15, 0, {}, ""},
      {"TXT", {}, "x.vorn", 16, 0, {}, ""},
      {"ANY", {}, "x.vorn", 255, 0, {}, ""},
      {"xvorn passes the suffix test as x", {{"x", "127.0.0.4"}}, "xvorn", dns::kTypeA, 0, {"127.0.0.4"}, "xvorn."},
      {"outside the suffix", {}, "example.com", dns::kTypeA, dns::kRcodeNxDomain, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsRoutes routes;
    routes.routes = c.routes;
    // handle_query needs no running server: the routes and the raw bytes go in, and the reply is
    // decoded from its bytes.
    auto response = dns::decode(DnsServer::handle_query(routes, raw_query({.name = c.name, .qtype = c.qtype})));
    EXPECT_EQ(response.header.id, 0x1234);
    EXPECT_TRUE(response.header.qr);
    EXPECT_TRUE(response.header.aa);
    EXPECT_TRUE(response.header.rd);
    EXPECT_FALSE(response.header.ra);
    EXPECT_EQ(response.header.rcode, c.rcode);
    EXPECT_FALSE(response.edns);
    // NXDOMAIN comes back without the question; the other replies repeat it in the client's letter
    // case, with the final dot that the text form adds.
    if (c.rcode == dns::kRcodeNxDomain) {
      EXPECT_TRUE(response.questions.empty());
    } else {
      ASSERT_EQ(response.questions.size(), 1u);
      EXPECT_EQ(dns::name_to_text(response.questions[0].name), c.name + ".");
    }
    std::vector<std::string> got;
    for (const auto& r : response.answers) {
      EXPECT_EQ(r.ttl, 300u);
      EXPECT_EQ(r.rclass, dns::kClassIn);
      got.push_back(ip_of(r));
    }
    EXPECT_EQ(got, c.addresses);
    if (!c.owner.empty() && !response.answers.empty()) {
      EXPECT_EQ(dns::name_to_text(response.answers[0].name), c.owner);
    }
  }
}

TEST(DnsAnswer, RoutesAreKeyedLowerCase) {
  // The server is not started here, so port 0 binds nothing and just the route table is used.
  DnsServer server(0);
  server.add_route("Feature-X", "127.0.0.5");
  EXPECT_EQ(server.route("feature-x"), "127.0.0.5");
  server.remove_route("FEATURE-X");
  EXPECT_EQ(server.route("feature-x"), std::nullopt);
}

TEST(DnsAnswer, EdnsSizesAndVersions) {
  struct Case {
    std::optional<uint16_t> size;
    uint8_t version;
    std::optional<uint16_t> advertised;  // none: no OPT in the answer
    uint16_t rcode;
    size_t answers;
  };
  // An offer of 4096 is repeated, one of 100 is raised to 512, and a query without OPT gets none
  // back. Version 1 is turned down with no answers, and the reply still names version 0.
  const std::vector<Case> cases = {
      {4096, 0, 4096, 0, 1}, {100, 0, 512, 0, 1}, {std::nullopt, 0, std::nullopt, 0, 1},
      {1232, 1, 1232, dns::kRcodeBadVers, 0},
  };
  // No routes are needed: a name under the suffix gets the default loopback address, which is the
  // one answer counted.
  DnsRoutes routes;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size.value_or(0) << " version " << int(c.version));
    std::string bytes =
        DnsServer::handle_query(routes, raw_query({.name = "a.vorn", .edns_size = c.size, .edns_version = c.version}));
    auto response = dns::decode(bytes);
    EXPECT_EQ(response.header.rcode, c.rcode);
    EXPECT_EQ(response.answers.size(), c.answers);
    ASSERT_EQ(response.questions.size(), 1u);
    ASSERT_EQ(response.edns.has_value(), c.advertised.has_value());
    if (c.advertised) {
      EXPECT_EQ(response.edns->udp_size, *c.advertised);
      EXPECT_EQ(response.edns->version, 0);
      EXPECT_FALSE(response.edns->dnssec_ok);
    }
    // BADVERS is 16: the header holds its low 4 bits (0), the OPT record the rest.
    if (c.rcode == dns::kRcodeBadVers) {
      EXPECT_EQ(static_cast<uint8_t>(bytes[3]) & 0x0F, 0);
    }
  }
}

// A message that is an answer gets none (two servers would bounce it between them for ever); an
// opcode other than QUERY is not served, whatever its question asks.
TEST(DnsAnswer, AnswersAreDroppedAndOtherOpcodesAreNotImplemented) {
  DnsRoutes routes;
  routes.routes = {{"shop", "127.0.0.7"}};
  struct Case {
    const char* what;
    // QR is the top bit and the opcode sits in bits 3 to 6: 0x81 is an answer with RD, 0x80 | (2
    // << 3) = 0x90 an answer with opcode 2, and 15 << 3 = 0x78 the highest opcode with QR still
    // clear.
    uint8_t flags_high;  // QR, opcode, AA, TC, RD
    std::optional<uint8_t> opcode;  // none: dropped
  } cases[] = {
      {"an answer", 0x81, std::nullopt},
      {"an answer with another opcode", 0x80 | (2 << 3), std::nullopt},
      {"IQUERY", 1 << 3 | 1, 1},
      {"STATUS", 2 << 3, 2},
      {"NOTIFY", 4 << 3, 4},
      {"UPDATE", 5 << 3 | 1, 5},
      {"unassigned", 15 << 3, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = raw_query({.id = 99, .name = "shop.vorn"});
    // Byte 2 is the first flags byte. The rest stays a well-formed query for a name that has a
    // route, so only the flags can explain a missing address.
    bytes[2] = static_cast<char>(c.flags_high);
    const std::string answer = DnsServer::handle_query(routes, bytes);
    if (!c.opcode) {
      EXPECT_EQ(answer, "");
      continue;
    }
    ASSERT_FALSE(answer.empty());
    auto m = dns::decode(answer);
    EXPECT_EQ(m.header.id, 99);
    EXPECT_TRUE(m.header.qr);
    EXPECT_EQ(m.header.opcode, *c.opcode);
    EXPECT_EQ(m.header.rcode, dns::kRcodeNotImp);
    EXPECT_TRUE(m.answers.empty());
  }
}

TEST(DnsAnswer, GarbageIsAParseError) {
  DnsRoutes routes;
  // One byte is shorter than a header; twelve 0xff bytes are a header that claims 65535 questions
  // with none behind it; 15 of the query's 24 bytes stop right after the length of "vorn". The
  // second also has QR set, so a malformed message is reported even when its flags mark it as an
  // answer.
  for (std::string bytes : {std::string("\x12"), std::string(12, '\xff'), raw_query({.name = "a.vorn"}).substr(0, 15)}) {
    try {
      DnsServer::handle_query(routes, bytes);
      ADD_FAILURE() << "answered garbage";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), Error::Code::Internal);
      EXPECT_TRUE(e.message().starts_with("Failed to parse DNS query: ")) << e.message();
    }
  }
}

// ---- Over the wire ----

int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Tests that expect silence wait this out in full, so 400 ms is both their cost and the longest
  // an expected answer may take.
  timeval tv{0, 400'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A fresh socket for each question keeps a late reply to an earlier one from being taken for this
// one. None means that nothing arrived in time; the datagram is not sent again.
std::optional<std::string> udp_ask(uint16_t port, const std::string& bytes) {
  int fd = udp_socket();
  auto addr = loopback(port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// The caller closes the descriptor. A read gives up after 2 seconds, so a server that neither
// answers nor closes cannot hang a test.
int tcp_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// DNS over TCP puts the message's length first, in two bytes with the high one leading: a 24-byte
// query is preceded by 0x00 0x18.
std::string framed(const std::string& m) {
  std::string out;
  out += static_cast<char>(m.size() >> 8);
  out += static_cast<char>(m.size() & 0xFF);
  return out + m;
}

// One framed message, or none when the connection ends first.
std::optional<std::string> read_framed(int fd) {
  unsigned char len[2];
  // MSG_WAITALL gathers the whole prefix, and below the whole body, although TCP may deliver them
  // in parts. A read that times out gives none as well.
  if (::recv(fd, len, 2, MSG_WAITALL) != 2) return std::nullopt;
  std::string body((len[0] << 8) | len[1], '\0');
  if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return std::nullopt;
  return body;
}

class DnsServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(2, 1);
  // Not port 0: the server binds UDP, then TCP on the same number, which a connection of a test
  // running beside this one may hold by then.
  std::unique_ptr<DnsServer> server = std::make_unique<DnsServer>(testing::port_for_later_server());
  void SetUp() override {
    server->start(runtime->io());
    ASSERT_TRUE(server->running());
  }
  // The server goes first, while the runtime it was started on still runs.
  void TearDown() override {
    server.reset();
    runtime->shutdown();
  }
};

TEST_F(DnsServerTest, UdpAnswersAndDropsGarbageSilently) {
  server->add_route("shop", "127.0.0.7");
  auto answer = udp_ask(server->port(), raw_query({.id = 77, .name = "shop.vorn"}));
  ASSERT_TRUE(answer);
  auto m = dns::decode(*answer);
  EXPECT_EQ(m.header.id, 77);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(ip_of(m.answers[0]), "127.0.0.7");

  // The capture starts after the good query, so that only the garbage below can account for a
  // line.
  testing::LogCapture logs;
  EXPECT_FALSE(udp_ask(server->port(), "not dns"));
  EXPECT_TRUE(logs.lines().empty());
  // The server goes on after garbage.
  EXPECT_TRUE(udp_ask(server->port(), raw_query({.name = "shop.vorn"})));
}

TEST_F(DnsServerTest, TcpFramingZeroLengthOrderAndQuietDisconnect) {
  testing::LogCapture logs;
  int fd = tcp_connect(server->port());
  // A message of length zero, then two queries, all in one send: the server has to step over the
  // empty one, split the rest by their lengths and reply in order.
  std::string out = std::string(2, '\0') + framed(raw_query({.id = 1, .name = "a.vorn"})) +
                    framed(raw_query({.id = 2, .name = "b.vorn"}));
  ASSERT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  auto first = read_framed(fd);
  auto second = read_framed(fd);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(dns::decode(*first).header.id, 1);
  EXPECT_EQ(dns::decode(*second).header.id, 2);
  ::close(fd);
  // The client's close reaches the server a little later; the pause gives a wrongly logged line
  // time to appear before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("DNS TCP"), std::string::npos) << line;
}

// Over both transports: an answer sent to the server gets nothing back and the server goes on.
TEST_F(DnsServerTest, AnAnswerSentToTheServerIsDropped) {
  std::string answer = raw_query({.id = 3, .name = "a.vorn"});
  // The top bit of byte 2 is QR, which turns the query into an answer while the rest stays well
  // formed.
  answer[2] = static_cast<char>(answer[2] | 0x80);
  EXPECT_FALSE(udp_ask(server->port(), answer));
  EXPECT_TRUE(udp_ask(server->port(), raw_query({.name = "a.vorn"})));
  int fd = tcp_connect(server->port());
  std::string out = framed(answer) + framed(raw_query({.id = 4, .name = "a.vorn"}));
  ASSERT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  // Replies keep the order of the queries, so a reply to the dropped message would arrive here
  // first, with id 3.
  auto first = read_framed(fd);
  ASSERT_TRUE(first);
  EXPECT_EQ(dns::decode(*first).header.id, 4) << "the answer was answered";
  ::close(fd);
}

TEST_F(DnsServerTest, TcpGarbageEndsTheConnectionWithAWarning) {
  testing::LogCapture logs;
  int fd = tcp_connect(server->port());
  // The frame is correct, but its 8 bytes are too short for a 12-byte DNS header, so it is the
  // parsing that fails.
  std::string out = framed("garbage!");
  ::send(fd, out.data(), out.size(), 0);
  EXPECT_FALSE(read_framed(fd));
  ::close(fd);
  // There is no pause before this check: it counts on the warning being written before the
  // connection closes.
  EXPECT_TRUE(logs.contains("Failed to handle DNS TCP query: Internal error: Failed to parse DNS query"));
}

// Clients that repeat what the server warns about cost a bounded number of log lines.
TEST_F(DnsServerTest, RepeatedBadClientsAreLoggedWithinABudget) {
  testing::LogCapture logs;
  for (int i = 0; i < 200; ++i) {
    int fd = tcp_connect(server->port());
    std::string out = framed("garbage!");
    ::send(fd, out.data(), out.size(), 0);
    // Waiting here keeps the clients one after another, so the budget is tested by repetition and
    // not by many open connections.
    EXPECT_FALSE(read_framed(fd));
    ::close(fd);
  }
  size_t lines = 0;
  // The comparison adds 1 for a matching line and 0 for another. The lower bound below shows that
  // the budget does not silence the warning altogether.
  for (const auto& line : logs.lines()) lines += line.find("DNS TCP") != std::string::npos;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 20u);
}

// A TCP client that stops halfway through a message, or never sends one, is let go at the limit
// without a log line; such clients fill the server's places, and a resolver's query still gets
// its answer, the oldest of them closed for it.
TEST(DnsServerClients, AStalledTcpClientIsLetGoAndAFloodOfThemLeavesRoomForAQuery) {
  using namespace std::chrono_literals;
  auto runtime = std::make_shared<runtime::Runtime>(2, 1);
  DnsServer server(testing::port_for_later_server());
  // Set before the start: 300 ms for a client and two places in all, so a third connection needs
  // one of them freed.
  server.set_client_limits(300ms, net::ConnectionCaps{.per_peer = 2, .per_client = 8, .total = 2});
  server.start(runtime->io());
  ASSERT_TRUE(server.running());
  testing::LogCapture logs;
  {
    int fd = tcp_connect(server.port());
    ::send(fd, "\x00", 1, 0);
    const auto began = std::chrono::steady_clock::now();
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    // The lower bound leaves 50 ms of slack under the 300 ms limit. The upper one stays below the
    // client's own 2-second read timeout, which would also make recv return less than 1, so a
    // server that never closes fails the test.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1900ms);
    ::close(fd);
  }
  // The pauses fix the order of arrival, so that `first` is the oldest. Together they take 40 ms,
  // well inside the 300 ms after which both would be let go anyway.
  int first = tcp_connect(server.port());
  std::this_thread::sleep_for(20ms);
  int second = tcp_connect(server.port());
  std::this_thread::sleep_for(20ms);
  int resolver = tcp_connect(server.port());
  std::string out = framed(raw_query({.id = 5, .name = "a.vorn"}));
  ASSERT_EQ(::send(resolver, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  auto answer = read_framed(resolver);
  ASSERT_TRUE(answer);
  EXPECT_EQ(dns::decode(*answer).header.id, 5);
  char byte;
  EXPECT_EQ(::recv(first, &byte, 1, 0), 0) << "the oldest stalled client is still connected";
  for (int fd : {first, second, resolver}) ::close(fd);
  std::this_thread::sleep_for(100ms);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("DNS TCP"), std::string::npos) << line;
  runtime->shutdown();
}

TEST_F(DnsServerTest, StartTwiceBindsOnceAndTheDropFreesThePort) {
  const uint16_t port = server->port();
  server->start(runtime->io());
  EXPECT_EQ(server->port(), port);
  testing::LogCapture logs;
  // Both sockets must be closed by the time the destructor returns, since the same port is bound
  // again right away.
  server.reset();
  EXPECT_TRUE(logs.contains("DNS UDP server shutting down"));
  EXPECT_TRUE(logs.contains("DNS TCP server shutting down"));
  DnsServer again(port);
  EXPECT_NO_THROW(again.start(runtime->io()));
  EXPECT_TRUE(udp_ask(port, raw_query({.name = "a.vorn"})));
}

TEST(DnsServerPort, AHeldPortNamesItsHolder) {
  auto runtime = std::make_shared<runtime::Runtime>(1, 1);
  // A free port, then held by another program.
  const uint16_t port = testing::port_for_later_server();
  testing::TempDir dir;
  // The holder takes the UDP port only and sleeps 30 seconds, longer than the 5 seconds the test
  // waits for it to appear.
  const std::string script = "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                             "s.bind(('127.0.0.1'," + std::to_string(port) + "))\ntime.sleep(30)\n";
  testing::ChildProcess holder({"/usr/bin/python3", "-c", script}, {}, dir / "stderr");
  // Without this wait the server could start before the script has bound, and would get the port
  // itself.
  ASSERT_TRUE(holder.wait_until([&] { return port_guard::identify_port_holder(port, port_guard::PortProtocol::Udp).has_value(); },
                                std::chrono::seconds(5)));
  DnsServer server(port);
  try {
    server.start(runtime->io());
    ADD_FAILURE() << "bound a held port";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), Error::Code::Environmental);
    EXPECT_TRUE(e.message().starts_with("The Vornelith DNS server could not start because port " + std::to_string(port) +
                                        " is already in use by \"python3\""))
        << e.message();
  }
  EXPECT_FALSE(server.running());
  auto report = port_guard::diagnose_port_conflict(port, port_guard::PortProtocol::Udp);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->display_name, "python3");
  EXPECT_FALSE(report->is_vornelith);
  runtime->shutdown();
}

TEST(DnsCodec, CompressedNamesAndLoopsAreRead) {
  // A question whose name points back into the header is refused; one pointing to an earlier
  // name is read.
  std::string q = raw_query({.name = "a.vorn"});
  // 0xc00c points to offset 12, the first byte after the header, which is where the pointer itself
  // stands, so following it would never end. The last four bytes are the type and class.
  std::string loop = q.substr(0, 12) + std::string("\xc0\x0c", 2) + q.substr(q.size() - 4);
  EXPECT_THROW(dns::decode(loop), dns::DnsCodecError);
  std::string two = q;
  two[5] = 2;  // two questions, the second one pointing to the first's name
  // The length 6 is given because the bytes contain zeros: a pointer to offset 12, then type 1 and
  // class 1.
  two += std::string("\xc0\x0c\x00\x01\x00\x01", 6);
  auto m = dns::decode(two);
  ASSERT_EQ(m.questions.size(), 2u);
  EXPECT_EQ(m.questions[1].name, m.questions[0].name);
}

}  // namespace
}  // namespace vornelith::local_domains
