// `_state`: script values by name, in insertion order.
#include "jslib/engine.h"

namespace jslib::detail {

v8::Local<v8::Value> StateMap::Get(v8::Isolate* isolate, const std::string& key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  // The empty handle returned above means no such key; a stored undefined comes back as a real
  // value.
  return entries_[it->second].second.Get(isolate);
}

void StateMap::Set(v8::Isolate* isolate, const std::string& key, v8::Local<v8::Value> value) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    // Overwriting reuses the slot, so the key keeps its first place in the order.
    entries_[it->second].second.Reset(isolate, value);
    return;
  }
  // The size before the append is the new entry's position.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, v8::Global<v8::Value>(isolate, value));
}

bool StateMap::Delete(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // The slot stays, emptied: erasing it would shift the positions held in index_.
  entries_[it->second].first.clear();
  entries_[it->second].second.Reset();
  index_.erase(it);
  return true;
}

std::vector<std::string> StateMap::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(index_.size());
  for (const auto& [key, value] : entries_) {
    // Skips the slots emptied by Delete.
    if (!value.IsEmpty()) keys.push_back(key);
  }
  return keys;
}

}  // namespace jslib::detail
