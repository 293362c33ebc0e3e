/*
 * Hashes nine fixed names to points on the first call and hands the same object to later callers,
 * with libsodium started beforehand.
 */
#include "groupcred/src/generators.h"

#include <sodium.h>

#include <cstdlib>
#include <string_view>

#include "groupcred/src/hashing.h"
#include "groupcred/src/labels.h"

namespace groupcred {
namespace {

Point generator(std::string_view name) { return hash_to_point(labels::kGenerator, {as_part(name)}); }

Generators make() {
  if (sodium_init() < 0) std::abort();
  // Initialisation is positional, so this order must match the field order of Generators.
  return Generators{generator("G_w"),  generator("G_wprime"), generator("G_x0"), generator("G_x1"), generator("G_y1"),
                    generator("G_y2"), generator("G_V"),      generator("G_a1"), generator("G_a2")};
}

}  // namespace

const Generators& generators() {
  static const Generators g = make();
  return g;
}

void ensure_ready() { (void)generators(); }

}  // namespace groupcred
