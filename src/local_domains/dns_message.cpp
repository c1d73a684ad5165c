#include "local_domains/dns_message.hpp"

#include <fmt/format.h>

namespace vornelith::local_domains::dns {

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(bytes_[at_]) << 8) | static_cast<uint8_t>(bytes_[at_ + 1]));
    at_ += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::string take(size_t n) {
    need(n);
    std::string out(bytes_.substr(at_, n));
    at_ += n;
    return out;
  }

  Name name() {
    Name out;
    size_t wire = 1;
    size_t pos = at_;
    bool jumped = false;
    // Each pointer must lead strictly backwards, so a loop cannot occur.
    size_t limit = at_;
    for (;;) {
      if (pos >= bytes_.size()) throw DnsCodecError("unexpected end of input reading a name");
      uint8_t len = static_cast<uint8_t>(bytes_[pos]);
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= bytes_.size()) throw DnsCodecError("unexpected end of input reading a name pointer");
        size_t target = (static_cast<size_t>(len & 0x3F) << 8) | static_cast<uint8_t>(bytes_[pos + 1]);
        if (target >= limit) throw DnsCodecError(fmt::format("name pointer to {} does not point backwards", target));
        if (!jumped) at_ = pos + 2;
        jumped = true;
        limit = target;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) throw DnsCodecError(fmt::format("unsupported label type {:#x}", len & 0xC0));
      if (len == 0) {
        if (!jumped) at_ = pos + 1;
        return out;
      }
      if (pos + 1 + len > bytes_.size()) throw DnsCodecError("unexpected end of input reading a label");
      wire += 1 + len;
      if (wire > kMaxName) throw DnsCodecError("name exceeds 255 bytes");
      out.labels.emplace_back(bytes_.substr(pos + 1, len));
      pos += 1 + len;
    }
  }

 private:
  void need(size_t n) const {
    if (bytes_.size() - at_ < n) throw DnsCodecError("unexpected end of input");
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
}
void put_name(std::string& out, const Name& name) {
  size_t wire = 1;
  for (const auto& label : name.labels) {
    if (label.empty() || label.size() > kMaxLabel) throw DnsCodecError("label length out of range");
    wire += 1 + label.size();
    out += static_cast<char>(label.size());
    out += label;
  }
  if (wire > kMaxName) throw DnsCodecError("name exceeds 255 bytes");
  out += '\0';
}
uint16_t count(size_t n) {
  if (n > 0xFFFF) throw DnsCodecError("section holds more than 65535 entries");
  return static_cast<uint16_t>(n);
}
void put_record(std::string& out, const Record& r) {
  put_name(out, r.name);
  put16(out, r.rtype);
  put16(out, r.rclass);
  put32(out, r.ttl);
  put16(out, count(r.rdata.size()));
  out += r.rdata;
}

}  // namespace

std::string name_to_text(const Name& name) {
  if (name.labels.empty()) return ".";
  std::string out;
  for (const auto& label : name.labels) {
    for (char c : label) {
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out;
}

Name name_from_text(std::string_view text) {
  Name out;
  if (text == ".") return out;
  std::string label;
  size_t wire = 1;
  auto finish = [&] {
    if (label.empty()) throw DnsCodecError("empty label");
    if (label.size() > kMaxLabel) throw DnsCodecError("label exceeds 63 bytes");
    wire += 1 + label.size();
    if (wire > kMaxName) throw DnsCodecError("name exceeds 255 bytes");
    out.labels.push_back(std::move(label));
    label.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      label += text[++i];
    } else if (c == '.') {
      finish();
    } else {
      label += c;
    }
  }
  if (!label.empty()) finish();
  return out;
}

Message decode(std::string_view bytes) {
  Reader in(bytes);
  Message m;
  m.header.id = in.u16();
  uint16_t flags = in.u16();
  m.header.qr = flags & 0x8000;
  m.header.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  m.header.aa = flags & 0x0400;
  m.header.tc = flags & 0x0200;
  m.header.rd = flags & 0x0100;
  m.header.ra = flags & 0x0080;
  m.header.z = flags & 0x0040;
  m.header.ad = flags & 0x0020;
  m.header.cd = flags & 0x0010;
  m.header.rcode = flags & 0xF;
  uint16_t qd = in.u16(), an = in.u16(), ns = in.u16(), ar = in.u16();
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    q.name = in.name();
    q.qtype = in.u16();
    q.qclass = in.u16();
    m.questions.push_back(std::move(q));
  }
  auto record = [&] {
    Record r;
    r.name = in.name();
    r.rtype = in.u16();
    r.rclass = in.u16();
    r.ttl = in.u32();
    uint16_t len = in.u16();
    r.rdata = in.take(len);
    return r;
  };
  for (uint16_t i = 0; i < an; ++i) m.answers.push_back(record());
  for (uint16_t i = 0; i < ns; ++i) m.authorities.push_back(record());
  for (uint16_t i = 0; i < ar; ++i) {
    Record r = record();
    if (r.rtype != kTypeOpt) {
      m.additionals.push_back(std::move(r));
      continue;
    }
    if (m.edns) throw DnsCodecError("more than one OPT record");
    if (!r.name.labels.empty()) throw DnsCodecError("OPT record not owned by the root");
    Edns e;
    e.udp_size = r.rclass;
    e.version = static_cast<uint8_t>((r.ttl >> 16) & 0xFF);
    e.dnssec_ok = r.ttl & 0x8000;
    e.options = std::move(r.rdata);
    m.header.rcode = static_cast<uint16_t>(m.header.rcode | ((r.ttl >> 24) << 4));
    m.edns = std::move(e);
  }
  return m;
}

std::string encode(const Message& m) {
  std::string out;
  put16(out, m.header.id);
  uint16_t flags = 0;
  if (m.header.qr) flags |= 0x8000;
  flags |= static_cast<uint16_t>((m.header.opcode & 0xF) << 11);
  if (m.header.aa) flags |= 0x0400;
  if (m.header.tc) flags |= 0x0200;
  if (m.header.rd) flags |= 0x0100;
  if (m.header.ra) flags |= 0x0080;
  if (m.header.z) flags |= 0x0040;
  if (m.header.ad) flags |= 0x0020;
  if (m.header.cd) flags |= 0x0010;
  if (m.header.rcode > 0xF && !m.edns) throw DnsCodecError("an extended response code needs an OPT record");
  flags |= m.header.rcode & 0xF;
  put16(out, flags);
  put16(out, count(m.questions.size()));
  put16(out, count(m.answers.size()));
  put16(out, count(m.authorities.size()));
  put16(out, count(m.additionals.size() + (m.edns ? 1 : 0)));
  for (const auto& q : m.questions) {
    put_name(out, q.name);
    put16(out, q.qtype);
    put16(out, q.qclass);
  }
  for (const auto& r : m.answers) put_record(out, r);
  for (const auto& r : m.authorities) put_record(out, r);
  for (const auto& r : m.additionals) put_record(out, r);
  if (m.edns) {
    Record opt;
    opt.rtype = kTypeOpt;
    opt.rclass = m.edns->udp_size;
    opt.ttl = (static_cast<uint32_t>(m.header.rcode >> 4) << 24) | (static_cast<uint32_t>(m.edns->version) << 16) |
              (m.edns->dnssec_ok ? 0x8000u : 0u);
    opt.rdata = m.edns->options;
    put_record(out, opt);
  }
  return out;
}

}  // namespace vornelith::local_domains::dns
