// Packets to datagrams and back. Decoding treats every length in the datagram as untrusted:
// each read is checked against the bytes that are left before anything is taken or allocated.

#include "osc/codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/result.h"
#include "osc/format.h"

namespace osc {
namespace {

// Bundles inside bundles deeper than this are refused rather than followed, so a crafted
// datagram cannot exhaust the stack.
constexpr int maxBundleDepth = 64;

// Written and checked by the same constant. Its seven characters and the terminating zero fill
// eight bytes exactly, so the time tag follows with no padding.
constexpr std::string_view bundleTag = "#bundle";

// ---- encoding ----

struct Writer {
  std::vector<std::uint8_t> out;

  // Aligns to the start of `out`, not of the current element. The two agree because every piece
  // written has a length that is a multiple of four, so each element starts aligned.
  void pad() {
    while (out.size() % 4 != 0) out.push_back(0);
  }
  // The zero goes in before the padding, so a text whose length is already a multiple of four
  // still grows by four: "abc" takes 4 bytes, "abcd" takes 8.
  void string(std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    pad();
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void blob(const Blob& blob) {
    u32(static_cast<std::uint32_t>(blob.bytes.size()));
    out.insert(out.end(), blob.bytes.begin(), blob.bytes.end());
    pad();
  }
};

void writeArgument(Writer& w, const Argument& argument) {
  struct {
    Writer& w;
    void operator()(std::int32_t v) const { w.u32(static_cast<std::uint32_t>(v)); }
    // The bit pattern is sent, not a converted number, so NaNs and infinities go out like any
    // other value.
    void operator()(float v) const { w.u32(std::bit_cast<std::uint32_t>(v)); }
    void operator()(const std::string& v) const { w.string(v); }
    void operator()(const Blob& v) const { w.blob(v); }
    void operator()(std::int64_t v) const { w.u64(static_cast<std::uint64_t>(v)); }
    void operator()(double v) const { w.u64(std::bit_cast<std::uint64_t>(v)); }
    void operator()(TimeTag v) const { w.u64(v.value); }
    // For a bool or Nil the type tag alone carries the value, so no argument bytes follow.
    void operator()(bool) const {}
    void operator()(Nil) const {}
  } visitor{w};
  std::visit(visitor, argument);
}

void writeMessage(Writer& w, const Message& message) {
  w.string(message.address);
  w.string(typeTags(message));
  for (const Argument& argument : message.arguments) writeArgument(w, argument);
}

void writeBundle(Writer& w, const Bundle& bundle);

// Writes one bundle element, its size first. The size is known only once the contents are written,
// so four zero bytes hold its place and are overwritten afterwards, most significant byte first.
template <typename Element, typename WriteElement>
void writeElement(Writer& w, const Element& element, WriteElement writeContents) {
  // An index rather than a pointer, because writing the contents may reallocate the vector.
  const std::size_t sizeAt = w.out.size();
  w.u32(0);
  writeContents(w, element);
  // The size leaves out its own four bytes: a message "/a" with the tags "," takes 4 + 4 bytes and
  // is written as 00 00 00 08.
  const auto size = static_cast<std::uint32_t>(w.out.size() - sizeAt - 4);
  for (int i = 0; i < 4; ++i) w.out[sizeAt + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
}

void writeBundle(Writer& w, const Bundle& bundle) {
  w.string(bundleTag);
  w.u64(bundle.timeTag.value);
  for (const Message& message : bundle.messages) writeElement(w, message, writeMessage);
  // Messages and inner bundles are kept in separate lists, so all messages go out before the first
  // inner bundle, whatever their order in a datagram the bundle was decoded from.
  for (const Bundle& inner : bundle.bundles) writeElement(w, inner, writeBundle);
}

// ---- decoding ----

// A failed decode carries its reason up through every level unchanged.
base::Verdict failure(std::string reason) {
  return base::Verdict(boost::system::in_place_error, std::move(reason));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool atEnd() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  std::uint8_t peek() const { return data_[pos_]; }

  // On failure neither the position nor `out` changes. The padding bytes are skipped without being
  // looked at.
  base::Verdict string(std::string& out) {
    const auto rest = data_.subspan(pos_);
    const void* zero = std::memchr(rest.data(), 0, rest.size());
    if (zero == nullptr) return failure("string without terminating zero");
    const auto length =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - rest.data());
    // Padding that the end of the data cuts short is forgiven: the zero is what ends it.
    const std::size_t padded = std::min((length + 4) & ~std::size_t{3}, rest.size());
    out.assign(reinterpret_cast<const char*>(rest.data()), length);
    pos_ += padded;
    return {};
  }

  // Returns false with nothing consumed and `out` untouched when fewer than four bytes are left.
  bool u32(std::uint32_t& out) {
    if (left() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | data_[pos_ + i];
    pos_ += 4;
    return true;
  }

  bool u64(std::uint64_t& out) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    // Checking all eight bytes first means a short value consumes nothing, and the two reads below
    // cannot fail.
    if (left() < 8) return false;
    u32(high);
    u32(low);
    out = (std::uint64_t{high} << 32) | low;
    return true;
  }

  // The next `size` bytes as a reader of their own; the caller has checked that they exist.
  std::span<const std::uint8_t> take(std::size_t size) {
    const auto part = data_.subspan(pos_, size);
    pos_ += size;
    return part;
  }

  bool skipPadding(std::size_t size) {
    // The outer remainder turns 4 into 0 for sizes that are already aligned: size 5 skips 3 bytes,
    // size 8 skips none.
    const std::size_t padding = (4 - size % 4) % 4;
    if (padding > left()) return false;
    pos_ += padding;
    return true;
  }

 private:
  // A view, not a copy: the datagram must outlive the reader, and whatever is decoded has to be
  // copied out.
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::string describeTag(char tag) {
  // Only visible ASCII is quoted as it stands; spaces, control bytes and bytes above 0x7e are
  // shown as two hex digits, such as 0x07.
  if (tag >= 0x21 && tag <= 0x7e) return std::string("type tag '") + tag + "' is not supported";
  static const char digits[] = "0123456789abcdef";
  // Where char is signed, a byte of 0x80 or more would be negative and index outside `digits`.
  const auto byte = static_cast<unsigned char>(tag);
  return std::string("type tag 0x") + digits[byte >> 4] + digits[byte & 15] + " is not supported";
}

// `out` is assigned only once the value has been read in full.
base::Verdict readArgument(Reader& r, char tag, Argument& out) {
  constexpr const char* cutShort = "argument cut short";
  std::uint32_t word = 0;
  std::uint64_t wide = 0;
  switch (tag) {
    case 'i':
      if (!r.u32(word)) return failure(cutShort);
      out = static_cast<std::int32_t>(word);
      return {};
    case 'f':
      if (!r.u32(word)) return failure(cutShort);
      out = std::bit_cast<float>(word);
      return {};
    case 'h':
      if (!r.u64(wide)) return failure(cutShort);
      out = static_cast<std::int64_t>(wide);
      return {};
    case 'd':
      if (!r.u64(wide)) return failure(cutShort);
      out = std::bit_cast<double>(wide);
      return {};
    case 't':
      if (!r.u64(wide)) return failure(cutShort);
      out = TimeTag{wide};
      return {};
    case 's': {
      std::string text;
      if (auto read = r.string(text); !read) return read;
      out = std::move(text);
      return {};
    }
    case 'b': {
      if (!r.u32(word)) return failure(cutShort);
      // Read as signed, so a length of 0xffffffff becomes -1 and is refused by the range check.
      const auto size = static_cast<std::int32_t>(word);
      if (size <= 0 || static_cast<std::size_t>(size) > r.left()) {
        return failure("blob length out of range");
      }
      const auto bytes = r.take(static_cast<std::size_t>(size));
      // Unlike a string's padding, a blob's must be there in full, even at the end of the data.
      if (!r.skipPadding(bytes.size())) return failure("blob padding cut short");
      out = Blob{{bytes.begin(), bytes.end()}};
      return {};
    }
    case 'T':
      out = true;
      return {};
    case 'F':
      out = false;
      return {};
    case 'N':
      out = Nil{};
      return {};
    default:
      return failure(describeTag(tag));
  }
}

// Callers have already seen that the first byte is '/'. Bytes left after the last argument are not
// reported.
base::Verdict readMessage(Reader& r, Message& message) {
  if (auto read = r.string(message.address); !read) return read;
  if (r.atEnd()) return failure("message has no type-tag string");
  std::string tags;
  if (auto read = r.string(tags); !read) return read;
  // An empty tag string, like a lone ",", means no arguments.
  if (tags.empty()) return {};
  if (tags.front() != ',') return failure("type-tag string does not begin with ','");
  // Every tag is checked before any argument is read, so an unknown tag is named as such
  // even when the data behind it is short too.
  for (std::size_t i = 1; i < tags.size(); ++i) {
    // This list must match the cases of readArgument: a tag missing here is refused even if it has
    // a case there.
    if (std::string_view("ifsbhdtTFN").find(tags[i]) == std::string_view::npos) {
      return failure(describeTag(tags[i]));
    }
  }
  // The count cannot exceed the bytes of the tag string actually received, so the datagram's own
  // size bounds this allocation.
  message.arguments.reserve(tags.size() - 1);
  for (std::size_t i = 1; i < tags.size(); ++i) {
    Argument argument;
    if (auto read = readArgument(r, tags[i], argument); !read) return read;
    message.arguments.push_back(std::move(argument));
  }
  return {};
}

// `depth` is 1 for the outermost bundle, so 64 levels are accepted and the 65th is refused. On
// failure `bundle` may be partly filled; decodePacket discards it.
base::Verdict readBundle(Reader& r, Bundle& bundle, int depth) {
  if (depth > maxBundleDepth) return failure("bundles nested too deeply");
  std::string tag;
  if (auto read = r.string(tag); !read) return read;
  if (tag != bundleTag) return failure("bundle does not begin with \"#bundle\"");
  if (!r.u64(bundle.timeTag.value)) return failure("bundle time tag cut short");
  // The elements must fill the data exactly: one to three stray bytes at the end fail as a
  // cut-short size.
  while (!r.atEnd()) {
    std::uint32_t word = 0;
    if (!r.u32(word)) return failure("bundle element size cut short");
    const auto size = static_cast<std::int32_t>(word);
    if (size < 0 || static_cast<std::size_t>(size) > r.left()) {
      return failure("bundle element size exceeds the data");
    }
    // The element gets a reader limited to its own bytes, so nothing in it can read into the next
    // one. This reader has already moved past it, wherever decoding inside stops.
    Reader element(r.take(static_cast<std::size_t>(size)));
    // Must come before peek, which reads a byte without checking that there is one.
    if (element.atEnd()) return failure("empty bundle element");
    if (element.peek() == '/') {
      Message message;
      if (auto read = readMessage(element, message); !read) return read;
      bundle.messages.push_back(std::move(message));
    } else if (element.peek() == '#') {
      Bundle inner;
      if (auto read = readBundle(element, inner, depth + 1); !read) return read;
      bundle.bundles.push_back(std::move(inner));
    } else {
      return failure("bundle element is neither a message nor a bundle");
    }
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> encodeMessage(const Message& message) {
  Writer w;
  writeMessage(w, message);
  // A member is not moved implicitly on return, so without the move the whole buffer would be
  // copied.
  return std::move(w.out);
}

std::vector<std::uint8_t> encodeBundle(const Bundle& bundle) {
  Writer w;
  writeBundle(w, bundle);
  return std::move(w.out);
}

DecodeResult decodePacket(std::span<const std::uint8_t> datagram) {
  // Reported as malformed rather than as NotAPacket; the front() calls below also need at least
  // one byte.
  if (datagram.empty()) return DecodeError{"empty datagram"};
  Reader r(datagram);
  if (datagram.front() == '/') {
    Message message;
    if (auto read = readMessage(r, message); !read) return DecodeError{std::move(read.error())};
    return Packet{std::move(message)};
  }
  if (datagram.front() == '#') {
    Bundle bundle;
    if (auto read = readBundle(r, bundle, 1); !read) return DecodeError{std::move(read.error())};
    return Packet{std::move(bundle)};
  }
  return NotAPacket{};
}

}  // namespace osc
