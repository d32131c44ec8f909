// What decoded packets hold in memory, for the receiver's bounds.

#include "osc/held.h"

namespace osc {
namespace {

// What the allocator spends on each heap block beside its contents.
constexpr std::size_t kBlockOverhead = 16;

std::size_t heap(const std::string& text) {
  // Short texts live inside the string object itself.
  if (text.capacity() <= std::string().capacity()) return 0;
  // The extra 1 is the terminating zero, which capacity() leaves out: a capacity of 30 counts as
  // 47.
  return text.capacity() + 1 + kBlockOverhead;
}

template <typename T>
std::size_t heap(const std::vector<T>& items) {
  if (items.capacity() == 0) return 0;
  // Capacity rather than size, since spare slots take memory too. The slots hold the elements' own
  // objects, so callers add just what those point to.
  return items.capacity() * sizeof(T) + kBlockOverhead;
}

// Text and blob contents are counted; other values are stored in the variant itself, whose slot
// the argument list already counts.
std::size_t heap(const Argument& argument) {
  if (const auto* text = std::get_if<std::string>(&argument)) return heap(*text);
  if (const auto* blob = std::get_if<Blob>(&argument)) return heap(blob->bytes);
  return 0;
}

std::size_t heap(const Message& message) {
  std::size_t bytes = heap(message.address) + heap(message.arguments);
  for (const Argument& argument : message.arguments) bytes += heap(argument);
  return bytes;
}

std::size_t heap(const Bundle& bundle) {
  std::size_t bytes = heap(bundle.messages) + heap(bundle.bundles);
  for (const Message& message : bundle.messages) bytes += heap(message);
  for (const Bundle& inner : bundle.bundles) bytes += heap(inner);
  return bytes;
}

}  // namespace

std::size_t heldBytes(const Message& message) {
  // The object itself is added here because no list's slots cover it.
  return sizeof(Message) + heap(message);
}

std::size_t heldBytes(const Bundle& bundle) {
  return sizeof(Bundle) + heap(bundle);
}

std::size_t heldBytes(const std::vector<Message>& messages) {
  // The list object itself is not counted; Receiver::waitingBytes covers it through the size of
  // its queue node.
  std::size_t bytes = heap(messages);
  for (const Message& message : messages) bytes += heap(message);
  return bytes;
}

std::size_t messageCount(const Bundle& bundle) {
  std::size_t count = bundle.messages.size();
  for (const Bundle& inner : bundle.bundles) count += messageCount(inner);
  return count;
}

}  // namespace osc
