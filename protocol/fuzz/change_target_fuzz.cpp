// Where a pulled change lands: whatever path a member writes into a change,
// the target lies at or below the receiver's share root, names no "." or
// ".." and keeps the root's own names in front.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/src/client/commands/files/sync/change_paths.h"
#include "protocol/src/client/files/paths.h"

namespace {

namespace sync = zarnu_protocol::client::commands::files::sync;
namespace files = zarnu_protocol::client::files;

void check(std::string_view change, std::string_view root, bool file_root) {
  auto target = sync::change_target(change, root, file_root);
  if (!target) {
    if (sync::refusal_text(target.error()).empty()) std::abort();
    return;
  }
  if (!target->starts_with(root == "/" ? std::string_view("/") : root)) std::abort();
  auto root_names = files::tree_names(root);
  auto target_names = files::tree_names(*target);
  if (!root_names || !target_names) std::abort();
  if (target_names->size() < root_names->size()) std::abort();
  for (std::size_t i = 0; i < root_names->size(); ++i) {
    if ((*target_names)[i] != (*root_names)[i]) std::abort();
  }
  if (file_root ? *target != root : target_names->size() == root_names->size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view change(reinterpret_cast<const char*>(data), size);
  for (std::string_view root : {"/", "/photos", "/a/b/photos"}) check(change, root, false);
  check(change, "/docs/b.txt", true);
  return 0;
}
