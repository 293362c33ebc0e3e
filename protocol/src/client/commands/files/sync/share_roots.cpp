/*
 * Finds the shares whose root paths a requested path takes, pairing each with its root, and wraps
 * the client in a callable that fills in permissions before a request goes to one share.
 */
#include "protocol/src/client/commands/files/sync/share_roots.h"

#include "common/src/console.h"
#include "libp2p/src/base58.h"
#include "protocol/src/client/commands/files/sync/change_paths.h"
#include "protocol/src/client/files/entries.h"

namespace zarnu_protocol::client::commands::files::sync {

Result<std::vector<SelectedShare>> select_shares(std::string_view requested) {
  auto shares = data::share::select_all();
  if (!shares) return zarnu_common::Err(error::Error(std::move(shares).error()));
  std::vector<SelectedShare> selected;
  for (auto& share : *shares) {
    auto root = client::files::entries::get_path(share.eid);
    if (!root) {
      // Held by pointer because the text is still needed for the log line; the error is moved out
      // only on the branch that returns.
      const auto* files_error = &root.error();
      if (files_error->kind() != client::files::Error::Kind::DataInconsistency) {
        return zarnu_common::Err(error::Error(std::move(root).error()));
      }
      // One removed share must not stop the others.
      zarnu_common::console::log(
          zarnu_common::console::Tag::Client,
          "Skipped - share: " + libp2p::base58::encode(share.sid) + "   reason: " + files_error->text());
      continue;
    }
    if (selects(requested, *root)) selected.push_back({std::move(share), std::move(*root)});
  }
  return selected;
}

SendRequest share_sender(Client client, data::share::Key32 sid) {
  // The coroutine reads client and sid from the closure, so the returned callable must outlive
  // each call awaited on it.
  return [client = std::move(client), sid](p2p::Request request) -> boost::asio::awaitable<Result<p2p::Response>> {
    auto build = [request = std::move(request)](const ShareState&,
                                                p2p::Request::Permissions permissions) -> Result<p2p::Request> {
      // Copied so that the held request stays whole if build runs again.
      auto made = request;
      // Checked first, since mutable_push() would create a push in a request without one.
      if (made.has_push()) *made.mutable_push()->mutable_permissions() = std::move(permissions);
      if (made.has_pull()) *made.mutable_pull()->mutable_permissions() = std::move(permissions);
      return made;
    };
    co_return co_await client.send_share_request(sid, std::move(build));
  };
}

}  // namespace zarnu_protocol::client::commands::files::sync
