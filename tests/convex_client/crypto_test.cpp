#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "convex_client/crypto.hpp"

namespace vornelith::convex_client::crypto {
namespace {

// The uncompressed public point of a P-256 scalar, computed apart from the code under test.
std::string public_point_of(const std::string& scalar) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr);
  EC_POINT* point = EC_POINT_new(group);
  EC_POINT_mul(group, point, k, nullptr, nullptr, nullptr);
  std::string out(65, '\0');
  size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr);
  out.resize(n);
  EC_POINT_free(point);
  BN_free(k);
  EC_GROUP_free(group);
#pragma GCC diagnostic pop
  return out;
}

TEST(DeviceKeyPair, IsAFreshP256PairInItsByteForms) {
  DeviceKeyPair a = generate_device_keypair();
  DeviceKeyPair b = generate_device_keypair();
  ASSERT_EQ(a.private_key.size(), 32u);
  ASSERT_EQ(a.public_key.size(), 65u);
  EXPECT_EQ(a.public_key[0], '\x04');
  EXPECT_NE(a.private_key, std::string(32, '\0'));
  EXPECT_EQ(a.public_key, public_point_of(a.private_key));
  EXPECT_EQ(b.public_key, public_point_of(b.private_key));
  EXPECT_NE(a.private_key, b.private_key);
}

TEST(DeviceKeyPair, WipeLeavesOnlyZeros) {
  std::string secret = "private";
  wipe(secret);
  EXPECT_EQ(secret, std::string(7, '\0'));
}

}  // namespace
}  // namespace vornelith::convex_client::crypto
