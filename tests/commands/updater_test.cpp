// The updater against a feed served over real TLS on loopback, with signing keys made by the test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "commands/updater.hpp"
#include "common/codec.hpp"
#include "common/hash.hpp"
#include "http/client.hpp"
#include "pty/pty_manager.hpp"
#include "support/temp_dir.hpp"

namespace vornelith::commands::updater {
namespace {

using testing::TempDir;

// ----- signing, as minisign does it ---------------------------------------------------------------

std::string sign(EVP_PKEY* key, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t size = 64;
  std::string out(64, '\0');
  // Ed25519 hashes the message itself, so no digest is named here, and OpenSSL offers it through
  // the one-shot call below, not through update and final steps. Its signatures are exactly the 64
  // bytes reserved above.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Returns the raw 64 digest bytes, not hex, because signature_file() signs them as they are.
std::string blake2b(std::string_view data) {
  unsigned char out[64];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

// Each construction makes a fresh key pair, so two instances with the same id still hold different
// keys; the bad-signature test relies on that. The destructor frees the pair, so use an instance
// in place instead of copying it.
struct SigningKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string key_id;
  explicit SigningKey(std::string id) : key_id(std::move(id)) {}
  ~SigningKey() { EVP_PKEY_free(key); }

  // The setting's form: base64 of the public key file.
  std::string public_key_setting() const {
    unsigned char pk[32];
    size_t size = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &size);
    // The encoded key line holds 42 bytes: "Ed", 8 bytes of key id and the 32-byte raw key, which
    // gives 56 base64 characters. The whole text is then encoded again, so reading the setting
    // takes two decodings.
    const std::string file = "untrusted comment: minisign public key\n" +
                             base64_encode("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
    return base64_encode(file);
  }
  // A .minisig file over `data` (prehashed unless `plain`), with `trusted` as its trusted comment.
  std::string signature_file(std::string_view data, const std::string& trusted, bool plain = false) const {
    // "ED" marks a signature over the BLAKE2b digest, "Ed" one over the contents themselves, so
    // tag and signed bytes must change together. The second signature covers the 64 raw signature
    // bytes followed by the trusted comment without its label, which ties that comment to this
    // signature.
    const std::string signature = sign(key, plain ? std::string(data) : blake2b(data));
    return "untrusted comment: signature from minisign secret key\n" +
           base64_encode(std::string(plain ? "Ed" : "ED") + key_id + signature) + "\ntrusted comment: " + trusted +
           "\n" + base64_encode(sign(key, signature + trusted)) + "\n";
  }
};

// ----- a TLS server on loopback -------------------------------------------------------------------

class TlsServer {
 public:
  // Makes a self-signed certificate, saves it as a CA file for the client, then listens and starts
  // the serving thread. Once this returns, url() carries the real port.
  explicit TlsServer(const std::filesystem::path& dir) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The stored number counts from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago, so a handshake in the same second as the start is not too early,
    // and for an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The client connects to an address, not a host name, so the certificate must list that
    // address as an IP alternative name. CA:TRUE lets the same certificate serve as the authority
    // that vouches for it.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after the names, key and extensions, since the signature covers them all.
    X509_sign(cert, key, EVP_sha256());
    ca_file_ = dir / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to both, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind; getsockname() then reads it back
    // for url().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener and context are ready. Being in the constructor body, it
    // also runs after the mutex and routes declared further down have been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the blocked accept4() fail, which ends serve(). The join
  // comes before the close and the free, so the thread is not left using either one.
  ~TlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string ca_file() const { return ca_file_.string(); }
  // Sets or replaces the body served at this path; the lock is needed because serve() reads the
  // routes on its own thread.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(body);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  // Handles one connection at a time and answers one request on it; both responses announce that
  // the connection closes.
  void serve() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate fails here, so its path is not recorded.
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        // The headers may arrive over several reads, so it collects until the blank line that ends
        // them.
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, n);
        }
        const size_t start = request.find(' ') + 1;
        // For "GET /a HTTP/1.1" the first space is at 3, so start is 4; the next is at 6, which
        // gives the two characters "/a".
        const std::string path = request.substr(start, request.find(' ', start) - start);
        std::string response;
        {
          std::lock_guard lock(mutex_);
          // Recorded before the lookup, so requested() also lists paths answered with 404.
          requested_.push_back(path);
          auto it = routes_.find(path);
          response = it == routes_.end()
                         ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                         : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                               "\r\nConnection: close\r\n\r\n" + it->second;
        }
        // The response was copied under the lock and is sent after its release, so a slow client
        // cannot hold up put().
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::vector<std::string> requested_;
};

// ----- the tests ----------------------------------------------------------------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    target = tmp.write("bin/vornelith", "old program");
    // With the arch set below, the placeholders must expand to kFeedPath, where publish() puts the
    // feed.
    config.endpoint = server.url("/file/bucket/releases/latest/update-{{target}}-{{arch}}.json");
    config.pubkey = key.public_key_setting();
    config.current_version = "2.3.14";
    config.arch = "x86_64";
    config.install_path = target;
    http::ClientConfig c;
    c.ca_file = server.ca_file();
    config.client = std::make_shared<http::Client>(c);
  }

  // Takes the signature apart from the program, so a test can pair contents with a signature that
  // does not fit them. A later call replaces the feed, while programs of other versions stay
  // served.
  void publish(const std::string& version, const std::string& program, const std::string& signature_file) {
    codec::Json feed = {{"version", version},
                        {"url", server.url("/file/bucket/releases/vornelith-" + version)},
                        {"signature", base64_encode(signature_file)},
                        {"notes", "fixes"}};
    server.put(kFeedPath, feed.dump());
    server.put("/file/bucket/releases/vornelith-" + version, program);
  }
  // Returns the error text, or "installed" on success, so a comparison with an expected message
  // also fails when nothing was refused. Other exception types pass through and fail the test.
  std::string failure() {
    try {
      install_update(config);
      return "installed";
    } catch (const CommandTextError& e) {
      return e.what();
    }
  }
  std::string installed() {
    std::ifstream in(target, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static constexpr const char* kFeedPath = "/file/bucket/releases/latest/update-linux-x86_64.json";
  TempDir tmp;
  // Declared after tmp because its constructor writes the CA file there; members are destroyed in
  // reverse, so the server stops before the directory object goes.
  TlsServer server{tmp.path()};
  SigningKey key{"\x01\x02\x03\x04\x05\x06\x07\x08"};
  std::filesystem::path target;
  UpdaterConfig config;
};

TEST_F(UpdaterTest, NoNewerReleaseSucceedsWithoutADownload) {
  // The signature is valid, so the equal version alone is what stops the download.
  publish("2.3.14", "same program", key.signature_file("same program", "file:vornelith"));
  install_update(config);
  EXPECT_EQ(server.requested(), (std::vector<std::string>{kFeedPath}));
  EXPECT_EQ(installed(), "old program");
}

TEST_F(UpdaterTest, AVerifiedReleaseReplacesTheProgram) {
  publish("2.4.0", "new program", key.signature_file("new program", "timestamp:1 file:vornelith"));
  install_update(config);
  EXPECT_EQ(installed(), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The legacy signature over the plain contents is accepted as well.
  publish("2.5.0", "newer program", key.signature_file("newer program", "file:vornelith", true));
  // The configured current version is still 2.3.14, so 2.5.0 counts as newer without regard to the
  // 2.4.0 just installed.
  install_update(config);
  EXPECT_EQ(installed(), "newer program");
}

TEST_F(UpdaterTest, ABadSignatureIsRefusedAndNothingIsInstalled) {
  // The first key differs in its id and is refused by that; the second shares the id, so the
  // refusal has to come from checking the signature itself.
  SigningKey other{"\x09\x09\x09\x09\x09\x09\x09\x09"};
  SigningKey same_id_other_key{"\x01\x02\x03\x04\x05\x06\x07\x08"};
  publish("2.4.0", "evil program", other.signature_file("evil program", "file:vornelith"));
  EXPECT_EQ(failure(), "The update is signed with another key than the configured one");
  publish("2.4.0", "evil program", same_id_other_key.signature_file("evil program", "file:vornelith"));
  EXPECT_EQ(failure(), "The update's signature does not match its contents");
  publish("2.4.0", "evil program", key.signature_file("good program", "file:vornelith"));
  EXPECT_EQ(failure(), "The update's signature does not match its contents");
  // A trusted comment changed after signing.
  std::string tampered = key.signature_file("new program", "file:vornelith");
  // Both strings are 14 characters long. The signature over the program stays valid, so only the
  // second signature can reveal the change.
  tampered.replace(tampered.find("file:vornelith"), 14, "file:other-one");
  publish("2.4.0", "new program", tampered);
  EXPECT_EQ(failure(), "The update's trusted comment is not signed");
  EXPECT_EQ(installed(), "old program");
}

TEST_F(UpdaterTest, OnlyHttpsAndAConfiguredKeyAreUsed) {
  config.endpoint = "http://127.0.0.1:1/update.json";
  EXPECT_EQ(failure(), "The update feed is not an https address: http://127.0.0.1:1/update.json");
  config.endpoint = server.url("/file/bucket/releases/latest/update-{{target}}-{{arch}}.json");
  publish("2.4.0", "new program", key.signature_file("new program", "file:vornelith"));
  // This signature does not fit the program either, yet the expected message is about the address:
  // the address is judged first.
  codec::Json feed = {{"version", "2.4.0"}, {"url", "http://127.0.0.1:1/vornelith"},
                      {"signature", base64_encode(key.signature_file("x", "y"))}};
  server.put(kFeedPath, feed.dump());
  EXPECT_EQ(failure(), "The update download is not an https address: http://127.0.0.1:1/vornelith");
  config.pubkey = base64_encode("not a key");
  EXPECT_EQ(failure(), "Invalid update public key: not a minisign public key");
  config.pubkey = "";
  EXPECT_EQ(failure(), "Updates are not configured: no update feed or public key");
  EXPECT_EQ(installed(), "old program");
  // Of the four attempts only the second reached the network, and it fetched just the feed. The
  // bad address, the malformed key and the empty key were refused before any request.
  EXPECT_EQ(server.requested(), (std::vector<std::string>{kFeedPath}));
}

TEST(UpdaterVersions, OnlyALaterReleaseCounts) {
  EXPECT_TRUE(is_newer_version("2.3.15", "2.3.14"));
  // Parts compare as numbers: 10 is above 9, though "10" sorts before "9" as text. The leading "v"
  // is ignored.
  EXPECT_TRUE(is_newer_version("v2.10.0", "2.9.9"));
  EXPECT_TRUE(is_newer_version("2.3.14", "2.3.14-beta.1"));
  EXPECT_FALSE(is_newer_version("2.3.14", "2.3.14"));
  EXPECT_FALSE(is_newer_version("2.3.14-rc.1", "2.3.14"));
  EXPECT_FALSE(is_newer_version("2.3.13", "2.3.14"));
  // Text that is not three numbers does not count as newer, even though 3 is above 2.
  EXPECT_FALSE(is_newer_version("3", "2.3.14"));
  EXPECT_FALSE(is_newer_version("2.3.x", "2.3.14"));
}

TEST(UpdaterBeforeExit, StopsTerminalsWithinItsLimitAndThenCleansUp) {
  testing::HermeticHome home;
  TempDir tmp;
  state::AppState app;
  pty::PtyManagerOptions options;
  options.kill_grace = std::chrono::seconds(60);  // an agent that takes its time over the hang-up
  app.pty_manager = std::make_shared<pty::PtyManager>(options);
  pty::PtySpawnRequest r;
  r.key = "k1";
  r.command = "sh";
  // An ignored signal stays ignored across exec, so the sleep survives the hang-up and the wait
  // has to run into its limit.
  r.args = {"-c", "trap '' HUP; exec sleep 1000"};
  r.cwd = tmp.path().string();
  r.agent_type = "shell";
  app.pty_manager->spawn(r);
  bool cleaned = false;
  const auto start = std::chrono::steady_clock::now();
  // The 300 ms limit must win over the 60 s grace, and the cleanup must run although the terminal
  // has not ended.
  run_before_exit(app, std::chrono::milliseconds(300), [&] { cleaned = true; });
  EXPECT_TRUE(cleaned);
  // It gave up on the terminal long before the terminal's own grace ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  app.pty_manager->kill_all_now();
}

}  // namespace
}  // namespace vornelith::commands::updater
