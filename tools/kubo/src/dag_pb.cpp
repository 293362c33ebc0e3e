/*
 * Turns dag-pb nodes and the UnixFS messages inside them into protobuf wire bytes and back. The
 * encoders share a few append helpers, and the length of an inner message is known before its
 * bytes are appended, because the length comes first on the wire. Decoding takes one field at a
 * time through a bounds-checked reader. The owning decoders call the view decoders and then copy
 * the data, so the format checks stand in one place. A file block takes two steps: decode the
 * node, then decode its data as UnixFS.
 */
#include "tools/kubo/src/dag_pb.h"

#include <string_view>

namespace zarnu_kubo {
namespace {

// Writes seven bits per byte, lowest group first, with the high bit set while more bytes follow.
// For 300 the loop writes 0xAC and leaves 2, so the output is AC 02. Zero gives the single byte
// 00.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The low three bits hold the wire type and the rest the field number: field 2 with wire type 2
// gives 0x12.
void put_tag(Bytes& out, int field, int wire) { put_varint(out, static_cast<std::uint64_t>(field << 3 | wire)); }

void put_bytes(Bytes& out, int field, BytesView bytes) {
  put_tag(out, field, 2);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A zero is written, not left out as proto3 writers do. Content ids depend on this, for example
// for a link whose tsize is 0.
void put_uint(Bytes& out, int field, std::uint64_t v) {
  put_tag(out, field, 0);
  put_varint(out, v);
}

// A protobuf wire reader over one message. Protobuf varints may be up to
// ten bytes and need not be minimal.
class WireReader {
 public:
  // The reader keeps a view, and so do the spans that bytes() hands out, so the input must outlive
  // them both.
  explicit WireReader(BytesView in) : in_(in) {}
  bool done() const { return at_ == in_.size(); }

  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (at_ >= in_.size()) return false;
      const std::uint8_t b = in_[at_++];
      // Nine bytes carry 63 bits, so the tenth may add only the top bit. A larger value there
      // would overflow 64 bits or announce an eleventh byte.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool bytes(BytesView& out) {
    std::uint64_t len;
    // The length is compared with the bytes left, not added to at_, because a huge length could
    // wrap the sum. at_ never passes the end, so the subtraction cannot wrap.
    if (!varint(len) || len > in_.size() - at_) return false;
    out = in_.subspan(at_, len);
    at_ += len;
    return true;
  }

  // Skips a field of another number; groups are not part of these formats.
  bool skip(int wire) {
    std::uint64_t ignored;
    BytesView span;
    switch (wire) {
      case 0: return varint(ignored);
      case 1:
        if (in_.size() - at_ < 8) return false;
        at_ += 8;
        return true;
      case 2: return bytes(span);
      case 5:
        if (in_.size() - at_ < 4) return false;
        at_ += 4;
        return true;
      // Wire types 3 and 4 (groups) and the undefined 6 and 7 end up here, and the callers then
      // refuse the whole message.
      default: return false;
    }
  }

  bool tag(int& field, int& wire) {
    std::uint64_t t;
    // Field numbers run from 1 to 2^29 - 1. Checking before the casts below keeps the number
    // within an int.
    if (!varint(t) || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    field = static_cast<int>(t >> 3);
    wire = static_cast<int>(t & 7);
    return true;
  }

 private:
  BytesView in_;
  std::size_t at_ = 0;
};

Result<PbLink, std::string> decode_link(BytesView bytes) {
  WireReader r(bytes);
  PbLink link;
  bool has_hash = false;
  while (!r.done()) {
    int field, wire;
    if (!r.tag(field, wire)) return Err(std::string("malformed link"));
    BytesView span;
    // Fields may come in any order, and a repeated one replaces the earlier value. A known number
    // with another wire type falls through to skip(). A missing name or size keeps its default,
    // while a missing hash is an error.
    if (field == 1 && wire == 2) {
      if (!r.bytes(span)) return Err(std::string("malformed link hash"));
      link.hash.assign(span.begin(), span.end());
      has_hash = true;
    } else if (field == 2 && wire == 2) {
      if (!r.bytes(span)) return Err(std::string("malformed link name"));
      link.name.assign(span.begin(), span.end());
    } else if (field == 3 && wire == 0) {
      if (!r.varint(link.tsize)) return Err(std::string("malformed link size"));
    } else if (!r.skip(wire)) {
      return Err(std::string("malformed link"));
    }
  }
  if (!has_hash) return Err(std::string("link without hash"));
  return link;
}

}  // namespace

Bytes encode_node(const PbNode& node) {
  Bytes out;
  for (const auto& link : node.links) {
    Bytes l;
    put_bytes(l, 1, link.hash);
    put_bytes(l, 2, libp2p::as_bytes(link.name));
    put_uint(l, 3, link.tsize);
    put_bytes(out, 2, l);
  }
  // Absent data writes nothing, but data that is present and empty writes 0A 00, so the two nodes
  // have different bytes and different content ids.
  if (node.data) put_bytes(out, 1, *node.data);
  return out;
}

Result<PbNode, std::string> decode_node(BytesView block) {
  auto view = decode_node_view(block);
  if (!view) return Err(std::move(view).error());
  PbNode node;
  node.links = std::move(view->links);
  // The copy lets the node outlive the block; the links already own their bytes.
  if (view->data) node.data = Bytes(view->data->begin(), view->data->end());
  return node;
}

Result<PbNodeView, std::string> decode_node_view(BytesView block) {
  // Checked before parsing, so that the size limit also bounds the links that can be built from
  // one block.
  if (block.size() > kMaxBlockSize) return Err(std::string("block too large"));
  WireReader r(block);
  PbNodeView node;
  while (!r.done()) {
    int field, wire;
    if (!r.tag(field, wire)) return Err(std::string("malformed dag-pb node"));
    BytesView span;
    if (field == 2 && wire == 2) {
      if (!r.bytes(span)) return Err(std::string("malformed dag-pb link"));
      auto link = decode_link(span);
      if (!link) return Err(std::move(link).error());
      node.links.push_back(std::move(*link));
    } else if (field == 1 && wire == 2) {
      if (!r.bytes(span)) return Err(std::string("malformed dag-pb data"));
      // This is a view into the block, which the caller must keep alive as long as the result.
      node.data = span;
    } else if (!r.skip(wire)) {
      return Err(std::string("malformed dag-pb node"));
    }
  }
  return node;
}

Bytes encode_file_leaf(BytesView data) {
  // The UnixFS message around the data: its type before, its size after.
  Bytes head;
  // For the data "abc" the head is 08 02 12 03 and the tail 18 03. With the three data bytes that
  // makes 9, so the block is 0A 09 followed by those 9 bytes. The fields must stay in step with
  // encode_unixfs.
  put_uint(head, 1, static_cast<std::uint64_t>(UnixfsType::File));
  if (!data.empty()) {
    put_tag(head, 2, 2);
    put_varint(head, data.size());
  }
  Bytes tail;
  put_uint(tail, 3, data.size());
  const std::size_t unixfs = head.size() + data.size() + tail.size();
  Bytes out;
  // Room for the outer tag, one byte, and a length of at most ten, so the inserts below do not
  // reallocate.
  out.reserve(unixfs + 16);
  put_tag(out, 1, 2);
  put_varint(out, unixfs);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes encode_unixfs(const UnixfsData& d) {
  Bytes out;
  put_uint(out, 1, static_cast<std::uint64_t>(d.type));
  if (d.data && !d.data->empty()) put_bytes(out, 2, *d.data);
  if (d.has_filesize) put_uint(out, 3, d.filesize);
  // One tagged varint per block size, in list order. The decoder also accepts the packed form.
  for (auto size : d.blocksizes) put_uint(out, 4, size);
  return out;
}

Result<UnixfsData, std::string> decode_unixfs(BytesView bytes) {
  auto view = decode_unixfs_view(bytes);
  if (!view) return Err(std::move(view).error());
  UnixfsData d;
  d.type = view->type;
  if (view->data) d.data = Bytes(view->data->begin(), view->data->end());
  d.filesize = view->filesize;
  d.has_filesize = view->has_filesize;
  d.blocksizes = std::move(view->blocksizes);
  return d;
}

Result<UnixfsView, std::string> decode_unixfs_view(BytesView bytes) {
  WireReader r(bytes);
  UnixfsView d;
  // The struct starts with true for the encoder's sake; here it must mean that field 3 was seen.
  d.has_filesize = false;
  bool has_type = false;
  while (!r.done()) {
    int field, wire;
    if (!r.tag(field, wire)) return Err(std::string("malformed unixfs data"));
    std::uint64_t v;
    BytesView span;
    if (field == 1 && wire == 0) {
      // The bound keeps the cast within the enum, whose highest value is HamtShard. A new type
      // needs it raised.
      if (!r.varint(v) || v > 5) return Err(std::string("unknown unixfs type"));
      d.type = static_cast<UnixfsType>(v);
      has_type = true;
    } else if (field == 2 && wire == 2) {
      if (!r.bytes(span)) return Err(std::string("malformed unixfs data"));
      d.data = span;
    } else if (field == 3 && wire == 0) {
      if (!r.varint(d.filesize)) return Err(std::string("malformed unixfs filesize"));
      d.has_filesize = true;
    } else if (field == 4 && wire == 0) {
      if (!r.varint(v)) return Err(std::string("malformed unixfs blocksizes"));
      d.blocksizes.push_back(v);
    } else if (field == 4 && wire == 2) {  // packed
      if (!r.bytes(span)) return Err(std::string("malformed unixfs blocksizes"));
      // A packed field is a run of varints without tags: 22 03 05 AC 02 holds the sizes 5 and 300.
      // The inner reader covers only this span, so a varint cut off at its end is an error and
      // does not run into the next field.
      WireReader packed(span);
      while (!packed.done()) {
        if (!packed.varint(v)) return Err(std::string("malformed unixfs blocksizes"));
        d.blocksizes.push_back(v);
      }
    } else if (!r.skip(wire)) {
      return Err(std::string("malformed unixfs data"));
    }
  }
  if (!has_type) return Err(std::string("unixfs data without type"));
  return d;
}

}  // namespace zarnu_kubo
