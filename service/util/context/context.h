// Context: the request context passed through calls, carrying request-scoped values.
//
// Immutable once made: WithValue returns a child that shares its parent, so a Context is cheap to
// copy and safe to read from any thread. Keys are types, so a package that keeps its key type
// private is the only one that can read or write values under it.
#pragma once

#include <any>
#include <memory>
#include <typeindex>

namespace ostrel::util::context {

class Context {
 public:
  // The empty background context: no values.
  static Context Background() { return Context(); }

  // A child carrying value under the key type Key.
  template <class Key, class T>
  Context WithValue(T value) const {
    auto node = std::make_shared<Node>();
    node->parent = node_;
    node->key = std::type_index(typeid(Key));
    node->value = std::move(value);
    return Context(std::move(node));
  }

  // The value stored under Key, or nullptr when there is none or it is not a T.
  template <class Key, class T>
  const T* Value() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == std::type_index(typeid(Key))) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::type_index key = typeid(void);
    std::any value;
  };
  Context() = default;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

}  // namespace ostrel::util::context

namespace ostrel {
using util::context::Context;
}  // namespace ostrel
