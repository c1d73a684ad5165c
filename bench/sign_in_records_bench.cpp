// The sign-in service's records over 1 MiB of their JSON: read from text (parse and record rules)
// and from the parsed tree, written to text and to a tree, each beside the codec's own parse_json
// and dump of the same bytes in the same run (target: within 2x).
//
//   build/bin/vornelith_sign_in_records_bench

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillon/models/external_account_with_verification.hpp"
#include "quillon/models/stubs_sign_in_factor.hpp"
#include "quillon/models/stubs_verification_oauth.hpp"
#include "quillon/models/stubs_verification_otp.hpp"
#include "quillon/models/stubs_verification_ticket.hpp"
#include "quillon/models/stubs_verification_totp.hpp"
#include "quillon/models/user_settings_attributes.hpp"
#include "quillon/models/user_settings_socials.hpp"
#include "fixture.hpp"

namespace {

using namespace vornelith;
using namespace vornelith::quillon;

struct Verification : codec::Untagged<StubsVerificationOtp, StubsVerificationTotp, StubsVerificationTicket, StubsVerificationOauth> {
  static constexpr std::string_view kUnionName = "Verification";
};

// A document of the kinds the client reads: accounts, union values, factors and settings.
struct Batch {
  std::vector<ExternalAccountWithVerification> accounts;
  std::vector<Verification> verifications;
  std::vector<StubsSignInFactor> factors;
  std::vector<UserSettingsSocials> socials;
  std::vector<UserSettingsAttributes> attributes;
  static constexpr std::string_view kRecordName = "Batch";
  static constexpr auto fields() {
    using codec::field;
    return codec::field_list(field("accounts", &Batch::accounts), field("verifications", &Batch::verifications),
                           field("factors", &Batch::factors), field("socials", &Batch::socials),
                           field("attributes", &Batch::attributes));
  }
};

std::string g_text;
codec::Json g_tree;
Batch g_batch;

std::string make_text() {
  const std::string social = R"({"enabled":true,"required":false,"authenticatable":true,"block_email_subaddresses":false,"strategy":"oauth_google","not_selectable":false,"deprecated":false,"name":"Google","logo_url":null})";
  const std::string attribute = R"({"enabled":true,"required":false,"used_for_first_factor":true,"first_factors":["email_code","email_link"],"used_for_second_factor":false,"second_factors":[],"verifications":["email_code"],"verify_at_sign_up":true})";
  std::string accounts, verifications, factors, socials, attributes;
  for (int i = 0; accounts.size() + verifications.size() + factors.size() + socials.size() + attributes.size() < (1u << 20); ++i) {
    std::string n = std::to_string(i);
    auto comma = [](std::string& s) { s += s.empty() ? "" : ","; };
    comma(accounts);
    accounts += R"({"object":"google_account","id":"eac_)" + n +
                R"(","provider":"oauth_google","identification_id":"idn_)" + n +
                R"(","provider_user_id":"1098","approved_scopes":"email profile openid","email_address":"user)" + n +
                R"(@example.org","first_name":"Ada","last_name":"Lovelace","image_url":null,"username":"ada","public_metadata":{"plan":"pro","seats":3},"created_at":1700000000000,"updated_at":1700000000001,"verification":{"object":"verification_oauth","status":"verified","strategy":"oauth_google","error":null,"expire_at":1700000600000,"attempts":null}})";
    comma(verifications);
    verifications += i % 3 == 0   ? R"({"status":"verified","strategy":"totp","attempts":1})"
                     : i % 3 == 1 ? R"({"object":"verification_otp","status":"unverified","strategy":"email_code","attempts":null,"expire_at":1700000600000})"
                                  : R"({"status":"verified","strategy":"oauth_github","external_verification_redirect_url":"https://example.org/cb","expire_at":1700000600000,"attempts":2})";
    comma(factors);
    factors += R"({"strategy":"email_code","safe_identifier":"u***@example.org","email_address_id":"idn_)" + n + R"(","primary":true})";
    if (i % 8 == 0) {
      comma(socials);
      socials += R"({"oauth_github":)" + social + R"(,"oauth_google":)" + social + "}";
      comma(attributes);
      attributes += "{";
      bool first = true;
      for (const char* k : {"email_address", "phone_number", "username", "web3_wallet", "first_name", "last_name", "password",
                            "authenticator_app", "ticket", "backup_code", "passkey"}) {
        attributes += std::string(first ? "" : ",") + "\"" + k + "\":" + attribute;
        first = false;
      }
      attributes += "}";
    }
  }
  return R"({"accounts":[)" + accounts + R"(],"verifications":[)" + verifications + R"(],"factors":[)" + factors +
         R"(],"socials":[)" + socials + R"(],"attributes":[)" + attributes + "]}";
}

void BM_RecordsFromText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_text<Batch>(g_text));
}
void BM_RecordsFromTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_tree<Batch>(g_tree));
}
void BM_RecordsToText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(write_text(g_batch));
}
void BM_RecordsToTree(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(write_tree(g_batch));
}
void BM_ParseJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::parse_json(g_text));
}
void BM_Dump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(codec::dump(g_tree));
}

BENCHMARK(BM_RecordsFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsFromTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vornelith::bench::run_benchmarks(
      argc, argv,
      {.setup =
           [] {
             g_text = make_text();
             g_tree = std::move(*codec::parse_json(g_text).root);
             g_batch = read_text<Batch>(g_text);
             // The timed paths do the real work: the document is in the writer's own form, so every
             // reader and writer must give back exactly its bytes.
             if (write_text(g_batch) != g_text || write_text(read_tree<Batch>(g_tree)) != g_text ||
                 codec::dump(write_tree(g_batch)) != g_text || codec::dump(g_tree) != g_text ||
                 g_batch.accounts.empty())
               vornelith::bench::fail("the records do not give back the document");
             std::printf("document: %zu bytes, %zu accounts, %zu verifications\n", g_text.size(),
                         g_batch.accounts.size(), g_batch.verifications.size());
           },
       .ratios = {{"BM_RecordsFromText", "read from text", "BM_ParseJson", "parse_json", "2x"},
                  {"BM_RecordsFromTree", "read from tree", "BM_ParseJson", "parse_json", "2x"},
                  {"BM_RecordsToText", "write to text", "BM_Dump", "dump", "2x"},
                  {"BM_RecordsToTree", "write to tree", "BM_Dump", "dump", "2x"}}});
}
