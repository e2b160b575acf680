/*
 * Queues the JSON items that go from native code to each web view and turns them into one receiver
 * call per view. Views are registered by id and label. enter_document clears a view's listeners
 * and queue when its document changes, and bumps the generation that answers must match. emit,
 * resolve and reject build array items ([1,"name",payload] for events, [0,request,ok,value] for
 * answers) and append them under the mutex, calling wake only on the first append since the last
 * take. take clears the pending flag, swaps out every non-empty queue and wraps each one as
 * RECEIVER([document,[items]]);.
 */
#include "event_outbox.hpp"

#include <algorithm>

#include "json_text.hpp"

namespace vtfw {

EventOutbox::EventOutbox(std::function<void()> wake) : wake_(std::move(wake)) {}

EventOutbox::View* EventOutbox::find(ViewId view) {
  auto it = std::ranges::find(views_, view, &View::id);
  return it == views_.end() ? nullptr : &*it;
}

const EventOutbox::View* EventOutbox::find(ViewId view) const {
  auto it = std::ranges::find(views_, view, &View::id);
  return it == views_.end() ? nullptr : &*it;
}

void EventOutbox::add_view(ViewId view, std::string label) {
  std::lock_guard lock(mu_);
  // Adding an id that is already present keeps the existing entry and its label.
  if (find(view) == nullptr) views_.push_back(View{view, std::move(label), 0, {}, {}, {}});
}

void EventOutbox::remove_view(ViewId view) {
  std::lock_guard lock(mu_);
  std::erase_if(views_, [view](const View& v) { return v.id == view; });
}

std::uint64_t EventOutbox::enter_document(ViewId view, std::string_view document) {
  std::lock_guard lock(mu_);
  View* v = find(view);
  // Views start at generation 0; an unknown view also gets 0, and answers for it are dropped later
  // because the lookup fails.
  if (v == nullptr) return 0;
  // A repeated document keeps the listeners and the generation. The first request from "a" moves 0
  // to 1; a switch to "b" moves it to 2, and answers still carrying 1 are then discarded in
  // answer().
  if (v->document != document) {
    ++v->generation;
    v->document = std::string(document);
    v->listeners.clear();
    v->items.clear();
  }
  return v->generation;
}

bool EventOutbox::listen(ViewId view, std::string_view event, std::uint64_t handler) {
  if (!vt::is_valid_event_name(event)) return false;
  std::lock_guard lock(mu_);
  View* v = find(view);
  if (v == nullptr) return false;
  auto it = v->listeners.find(event);
  // The transparent comparator finds the name without building a string; an entry is created only
  // for the first handler.
  if (it == v->listeners.end()) it = v->listeners.emplace(std::string(event), std::set<std::uint64_t>{}).first;
  it->second.insert(handler);
  return true;
}

void EventOutbox::unlisten(ViewId view, std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mu_);
  View* v = find(view);
  if (v == nullptr) return;
  auto it = v->listeners.find(event);
  if (it == v->listeners.end()) return;
  it->second.erase(handler);
  // Empty handler sets are removed, so contains() in emit means at least one handler is
  // registered.
  if (it->second.empty()) v->listeners.erase(it);
}

void EventOutbox::append_locked(View& v, std::string_view item) {
  if (!v.items.empty()) v.items += ',';
  v.items += item;
  if (!pending_) {
    pending_ = true;
    // Called under the lock so that the wake-up and the pending state agree; the
    // owner's wake must not call back into the outbox.
    if (wake_) wake_();
  }
}

bool EventOutbox::emit(std::string_view event, std::string_view payload_json,
                       std::optional<std::string_view> target_label) {
  // The item is validated and built outside the lock. emit("progress", "{\"p\":5}") yields
  // [1,"progress",{"p":5}].
  if (!vt::is_valid_event_name(event) || !is_json_text(payload_json)) return false;
  std::string item;
  item.reserve(event.size() + payload_json.size() + 8);
  item += "[1,\"";
  item += event;
  item += "\",";
  item += payload_json;
  item += ']';
  std::lock_guard lock(mu_);
  for (View& v : views_) {
    if (target_label && v.label != *target_label) continue;
    // A view gets the item once, however many handlers it has for that name.
    if (v.listeners.contains(event)) append_locked(v, item);
  }
  return true;
}

void EventOutbox::answer(ViewId view, std::uint64_t generation, std::uint64_t request, bool ok,
                         std::string_view value) {
  // Request 7 resolved with "null" becomes [0,7,true,null].
  std::string item = "[0," + std::to_string(request) + (ok ? ",true," : ",false,");
  item += value;
  item += ']';
  std::lock_guard lock(mu_);
  View* v = find(view);
  if (v == nullptr || v->generation != generation) return;
  append_locked(*v, item);
}

void EventOutbox::resolve(ViewId view, std::uint64_t generation, std::uint64_t request, std::string_view json_value) {
  if (is_json_text(json_value))
    answer(view, generation, request, true, json_value);
  else
    answer(view, generation, request, false, vt::json::quote("the command answered with a value that is not JSON"));
}

void EventOutbox::reject(ViewId view, std::uint64_t generation, std::uint64_t request, std::string_view error_text) {
  answer(view, generation, request, false, vt::json::quote(error_text));
}

std::vector<std::pair<EventOutbox::ViewId, std::string>> EventOutbox::take() {
  struct Taken {
    ViewId id;
    std::string document, items;
  };
  std::vector<Taken> taken;
  {
    // Only swapped out under the lock: emitting threads wait for nothing long.
    std::lock_guard lock(mu_);
    // pending_ is cleared under the same lock as the swap, so any append after it wakes the owner
    // again.
    pending_ = false;
    for (View& v : views_) {
      if (v.items.empty()) continue;
      // The document is copied at take time, so the batch is tagged with the view's current
      // document.
      taken.push_back(Taken{v.id, v.document, {}});
      taken.back().items.swap(v.items);
    }
  }
  std::vector<std::pair<ViewId, std::string>> out;
  out.reserve(taken.size());
  for (Taken& t : taken) {
    std::string document = vt::json::quote(t.document);
    std::string script;
    // One JSON argument: the engine then reads the batch as data (its fast path for
    // a call with a JSON value) instead of compiling it as a script, which for a
    // large batch costs many times more.
    script.reserve(RECEIVER.size() + document.size() + t.items.size() + 8);
    script += RECEIVER;
    script += "([";
    script += document;
    script += ",[";
    script += t.items;
    script += "]]);";
    out.emplace_back(t.id, std::move(script));
  }
  return out;
}

}  // namespace vtfw
