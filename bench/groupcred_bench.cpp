// Speed of the group-credential operations on one core: issue, receive,
// present, verify, seal and open, each in operations per second and in
// units of one ristretto255 scalar multiplication, the cost every operation
// is made of. Goal: verify ≤ 1.5 ms (the prototype measured 1.7 ms).
//
// Usage: groupcred_bench [seconds per operation, default 1]
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "groupcred/src/groupcred.h"

namespace {

using namespace groupcred;
using Clock = std::chrono::steady_clock;

Randomness fresh() {
  Randomness r;
  randombytes_buf(r.data(), r.size());
  return r;
}

// Seconds per call of `op`, run for about `budget` seconds.
double time_per_op(double budget, const std::function<void()>& op) {
  op();  // warm up
  std::size_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 10; ++i) op();
    n += 10;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget);
  return elapsed / static_cast<double>(n);
}

volatile std::uint8_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  const double budget = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (sodium_init() < 0) return 1;

  const auto server = ServerSecretParams::generate(fresh());
  const auto keeper_public = server.public_params();
  const auto group = GroupSecretParams::derive(GroupMasterKey(fresh()));
  const auto group_public = group.public_params();
  Aci aci;
  randombytes_buf(aci.data(), aci.size());
  const std::uint32_t day = 20000;
  const auto response = server.issue(fresh(), aci, day);
  const auto credential = *keeper_public.receive(aci, day, response);
  const auto presentation = keeper_public.present(fresh(), group, credential);
  const auto r = fresh();
  const Bytes invite_key(32, 0x42);
  const Bytes pass_content(436, 0x17);  // "about 465 bytes" sealed
  const auto sealed_key = group.encrypt_blob(r, invite_key);
  const auto sealed_content = group.encrypt_blob(r, pass_content);

  // The unit: one constant-time scalar multiplication of a point.
  std::array<std::uint8_t, 64> wide;
  randombytes_buf(wide.data(), wide.size());
  const Scalar scalar = Scalar::reduce(wide);
  Point point = group_public.public_key();
  const double unit = time_per_op(budget, [&] { point = mul(scalar, point); });

  struct Row {
    const char* name;
    std::function<void()> op;
  };
  const Row rows[] = {
      {"issue", [&] { g_sink = server.issue(fresh(), aci, day).v.bytes()[0]; }},
      {"receive", [&] { g_sink = keeper_public.receive(aci, day, response).has_value(); }},
      {"present", [&] { g_sink = keeper_public.present(fresh(), group, credential).c_v.bytes()[0]; }},
      {"verify", [&] { g_sink = server.verify(group_public, presentation, day).has_value(); }},
      {"seal 32 B", [&] { g_sink = group.encrypt_blob(fresh(), invite_key)[0]; }},
      {"open 61 B", [&] { g_sink = group.decrypt_blob(sealed_key).has_value(); }},
      {"seal 436 B", [&] { g_sink = group.encrypt_blob(fresh(), pass_content)[0]; }},
      {"open 465 B", [&] { g_sink = group.decrypt_blob(sealed_content).has_value(); }},
  };

  std::printf("groupcred on one core, %.1f s per operation\n\n", budget);
  std::printf("%-12s %12s %12s %14s\n", "operation", "ops/sec", "us/op", "scalar mults");
  std::printf("%-12s %12.0f %12.1f %14.2f\n", "scalar mult", 1 / unit, unit * 1e6, 1.0);
  double verify_seconds = 0;
  for (const auto& row : rows) {
    const double t = time_per_op(budget, row.op);
    if (std::string(row.name) == "verify") verify_seconds = t;
    std::printf("%-12s %12.0f %12.1f %14.2f\n", row.name, 1 / t, t * 1e6, t / unit);
  }
  std::printf("\ngoal verify <= 1.5 ms: %.3f ms, %s\n", verify_seconds * 1e3,
              verify_seconds <= 1.5e-3 ? "met" : "missed");
  return 0;
}
