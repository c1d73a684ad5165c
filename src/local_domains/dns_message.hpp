#pragma once
// The DNS wire format as far as the local DNS server needs it: RFC 1035 messages (header,
// questions, resource records with name compression on reading) and the EDNS OPT pseudo-record
// of RFC 6891. Record data is kept as raw bytes; names are kept as their raw labels.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornelith::local_domains::dns {

class DnsCodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeNxDomain = 3;
inline constexpr uint16_t kRcodeNotImp = 4;
inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint16_t kRcodeBadVers = 16;  // extended: the upper bits travel in the OPT record

// A domain name as its labels, root excluded; labels keep their bytes and letter case.
struct Name {
  std::vector<std::string> labels;
  bool operator==(const Name&) const = default;
};

// "Feature-X.vorn." (always absolute); "." and "\" inside a label are escaped with "\".
std::string name_to_text(const Name& name);
// The reverse of name_to_text; a missing final dot is allowed. Throws DnsCodecError for an empty
// label, a label over 63 bytes or a name over 255 bytes on the wire.
Name name_from_text(std::string_view text);

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, z = false, ad = false, cd = false;
  // The full response code: the header's 4 bits, and with an OPT record its upper 8 bits.
  uint16_t rcode = 0;
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  uint16_t qtype = 0;
  uint16_t qclass = kClassIn;
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  uint16_t rtype = 0;
  uint16_t rclass = kClassIn;
  uint32_t ttl = 0;
  std::string rdata;
  bool operator==(const Record&) const = default;
};

struct Edns {
  uint16_t udp_size = 512;
  uint8_t version = 0;
  bool dnssec_ok = false;
  std::string options;  // raw option bytes
  bool operator==(const Edns&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // the OPT record excluded
  std::optional<Edns> edns;
  bool operator==(const Message&) const = default;
};

// Throws DnsCodecError naming what is wrong (truncated, bad pointer, second OPT record...).
Message decode(std::string_view bytes);
// The section counts follow the sections; throws DnsCodecError when a section holds more than
// 65535 entries or record data exceeds 65535 bytes.
std::string encode(const Message& message);

}  // namespace vornelith::local_domains::dns
