// Helpers of the decoder tests: a sink that keeps every record and message, and packet builders.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "flow/flow_record.h"
#include "flow/netflow.h"
#include "flow/template_store.h"

namespace qarvo::flow::testing {

// One message as the decoder reported it, with its text copied so that it outlives the call.
struct Message {
  char state;
  int level;
  std::string text;
};

class CollectSink : public FlowSink {
 public:
  bool flow(FlowRecord& rec, std::size_t offset) override {
    records.push_back(rec);
    offsets.push_back(offset);
    // The sink returns false on the record that brings the count to stop_after. With stop_after 2,
    // that is the second record, so the decoder stops there.
    return stop_after == 0 || records.size() < stop_after;
  }
  void message(FlowRecord&, char state, int level, const char* text) override {
    messages.push_back(Message{state, level, text});
  }
  bool has_message(const std::string& text) const {
    for (const Message& m : messages) {
      if (m.text == text) return true;
    }
    return false;
  }
  std::vector<FlowRecord> records;
  std::vector<std::size_t> offsets;
  std::vector<Message> messages;
  std::size_t stop_after = 0;  // 0: never stop
};

// One decoder with its own template database (and optional siblings).
struct Decoder {
  // ctx holds pointers to db and sink, so a copied Decoder would still point at the original's
  // members.
  TemplateDb db;
  CollectSink sink;
  DecodeContext ctx;
  std::vector<TemplateDb*> siblings;
  explicit Decoder(std::uint64_t verbosity = 0) {
    ctx.templates = &db;
    ctx.sink = &sink;
    ctx.verbosity = verbosity;
  }
  static FlowRecord prototype_for(const std::vector<std::uint8_t>& packet) {
    FlowRecord p = kFlowRecordPrototype;
    const std::uint8_t exporter[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    std::memcpy(p.exporter_ip.addr, exporter, 16);
    p.exporter_port = 2055;
    p.flow_state = kStateAccepted;
    p.flow_version = packet.size() >= 2 ? get_be16(packet.data()) : 0;
    return p;
  }
  DecodeResult decode(const std::vector<std::uint8_t>& packet) {
    // The siblings are copied on every call, so a test may set them after construction.
    ctx.siblings = siblings;
    FlowRecord p = prototype_for(packet);
    return decode_packet(ctx, p, packet);
  }
};

// Big-endian packet builder.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The high byte is written first, which gives network order.
  Bytes& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    return u16(static_cast<std::uint16_t>(v));
  }
  Bytes& u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
  }
  Bytes& raw(std::initializer_list<std::uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  Bytes& zeros(std::size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  // Patches a big-endian u16 at `at` (set lengths once the set is complete).
  Bytes& patch16(std::size_t at, std::uint16_t v) {
    // `at` must lie at least 2 bytes inside the bytes written so far.
    put_be16(b.data() + at, v);
    return *this;
  }
  std::size_t size() const { return b.size(); }
  std::vector<std::uint8_t> b;
};

}  // namespace qarvo::flow::testing
