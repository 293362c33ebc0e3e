// The nine fixed generators, G_name = hash_to_point("generator", name).
// Nobody knows a discrete-log relation between any two of them; the MAC,
// the commitments and the group key rest on that. The standard base point
// is used nowhere.
#pragma once

#include "groupcred/src/ristretto.h"

namespace groupcred {

struct Generators {
  Point G_w, G_wprime, G_x0, G_x1, G_y1, G_y2, G_V, G_a1, G_a2;
};

// Computed once, after sodium_init(), on first use from any thread.
const Generators& generators();

// Initialises libsodium and the generators; every entry point of the
// library calls it, so callers never need to. Aborts if libsodium cannot
// start (no secure random source, say): nothing here could work then.
void ensure_ready();

}  // namespace groupcred
