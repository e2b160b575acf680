#pragma once
// Everything that travels from native code into the pages: command answers and
// broadcast events. Any thread may add to it; the main loop takes what has gathered
// as one script per web view, so a burst of many events costs one evaluation.
//
// Each web view keeps its own listener registry. An event is queued for a view only
// if that view listens to its name at the moment of emission; events emitted while
// nobody listens are lost. Items reach a view in the order they were added.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtfw {

class EventOutbox {
 public:
  using ViewId = std::uint64_t;

  // `wake` is called, from the adding thread, whenever the outbox turns from empty
  // to non-empty; the owner then arranges one call of take() on the main loop.
  explicit EventOutbox(std::function<void()> wake);

  void add_view(ViewId view, std::string label);
  void remove_view(ViewId view);
  // Every request names the document that made it. A document the view has not
  // seen before replaces the old one: its listeners and undelivered items are
  // dropped, and answers to its requests are no longer delivered. Returns the
  // generation that answers to this request must carry.
  std::uint64_t enter_document(ViewId view, std::string_view document);

  bool listen(ViewId view, std::string_view event, std::uint64_t handler);
  void unlisten(ViewId view, std::string_view event, std::uint64_t handler);

  // Queues the event for every listening view (only views labelled `target_label`
  // when given). False, and nothing queued, when the name or the payload is not
  // acceptable (the payload must be JSON text).
  bool emit(std::string_view event, std::string_view payload_json,
            std::optional<std::string_view> target_label = std::nullopt);

  // An answer that is not JSON text is turned into a rejection saying so.
  void resolve(ViewId view, std::uint64_t generation, std::uint64_t request, std::string_view json_value);
  void reject(ViewId view, std::uint64_t generation, std::uint64_t request, std::string_view error_text);

  // Everything queued, one script per view (views in the order they were added):
  // RECEIVER([document,[items...]]); the bridge ignores a batch meant for another
  // document.
  std::vector<std::pair<ViewId, std::string>> take();

  // The function the bridge script defines for receiving a batch.
  static constexpr std::string_view RECEIVER = "window.__vtfwReceive";

 private:
  struct View {
    ViewId id = 0;
    std::string label;
    std::uint64_t generation = 0;
    std::string document;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
    std::string items;  // comma-separated array elements
  };
  View* find(ViewId view);
  const View* find(ViewId view) const;
  void append_locked(View& v, std::string_view item);
  void answer(ViewId view, std::uint64_t generation, std::uint64_t request, bool ok, std::string_view value);

  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::vector<View> views_;
  bool pending_ = false;
};

}  // namespace vtfw
